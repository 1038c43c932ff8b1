// The window's frame as built: widgets, texts, styles, legend, splitter and button rule.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>

#include "core/intake/pages.h"
#include "ui/image_view.h"
#include "ui/main_window.h"
#include "ui_support.h"

using namespace tavilo;

namespace {

const auto* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new uisupport::QtEnvironment);

QString widget_text(const QWidget* widget) {
    if (auto* label = qobject_cast<const QLabel*>(widget)) return label->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->text();
    if (auto* edit = qobject_cast<const QLineEdit*>(widget)) return edit->text();
    return "<no text>";
}

QAbstractButton* button_with_text(QWidget* root, const QString& text) {
    for (auto* button : root->findChildren<QAbstractButton*>())
        if (button->text() == text) return button;
    return nullptr;
}

QLabel* label_with_text(QWidget* root, const QString& text) {
    for (auto* label : root->findChildren<QLabel*>())
        if (label->text() == text) return label;
    return nullptr;
}

TEST(Frame, WindowTitleSizeTabsTableAndButtons) {
    MainWindow window;
    EXPECT_EQ(window.windowTitle(), "Tavilo");
    EXPECT_EQ(window.size(), QSize(1440, 900));
    EXPECT_TRUE(window.windowIcon().availableSizes().contains(QSize(256, 256)));
    EXPECT_FALSE(window.windowIcon().pixmap(32, 32).isNull());

    ASSERT_EQ(window.tabs->count(), 2);
    EXPECT_EQ(window.tabs->tabText(0), "全件の表");
    EXPECT_EQ(window.tabs->tabText(1), "順に確認");
    // The table, with the sums of its rows below it.
    EXPECT_EQ(window.table->parentWidget(), window.tabs->widget(0));
    EXPECT_EQ(window.sums_label->parentWidget(), window.tabs->widget(0));
    EXPECT_TRUE(window.tabs->widget(1)->isAncestorOf(window.confirm_edit));

    EXPECT_EQ(window.table->columnCount(), 0);
    EXPECT_EQ(window.table->rowCount(), 0);
    EXPECT_TRUE(window.table->alternatingRowColors());
    EXPECT_EQ(window.table->selectionBehavior(), QAbstractItemView::SelectItems);
    window.table->setColumnCount(2);  // the resize mode applies to the columns a sheet brings
    EXPECT_EQ(window.table->horizontalHeader()->sectionResizeMode(1), QHeaderView::Interactive);
    window.table->setColumnCount(0);

    EXPECT_FALSE(window.read_button->isEnabled());
    EXPECT_FALSE(window.csv_button->isEnabled());
    EXPECT_TRUE(window.choose_button->isEnabled());
    for (QWidget* widget :
         {static_cast<QWidget*>(window.confirm_edit), static_cast<QWidget*>(window.prev_button),
          static_cast<QWidget*>(window.keep_button), static_cast<QWidget*>(window.next_button)})
        EXPECT_TRUE(widget->isEnabled()) << widget->metaObject()->className();
    EXPECT_TRUE(window.progress->isHidden());
    EXPECT_EQ(window.progress->width(), 240);
    EXPECT_EQ(window.progress->minimumWidth(), 240);
    EXPECT_EQ(window.progress->maximumWidth(), 240);

    EXPECT_EQ(window.menuWidget(), nullptr);
    EXPECT_TRUE(window.findChildren<QStatusBar*>().isEmpty());
}

TEST(Frame, StartTextsAndStyles) {
    MainWindow window;
    struct Case {
        const char* name;
        QWidget* widget;
        const char* text;
        const char* style;
    };
    const Case cases[] = {
        {"choose_button", window.choose_button, "① フォルダを選ぶ", ""},
        {"folder_label", window.folder_label, "書類の写真・PDF が入ったフォルダを選んでください",
         "color:#555;"},
        {"read_button", window.read_button, "② まとめて読み取り", ""},
        {"confirm_action", window.confirm_action, "読み取ると、ここに確認が必要な項目が順に出ます",
         "font-size:20px; font-weight:bold;"},
        {"confirm_hint", window.confirm_hint, "", "color:#333; font-size:13px;"},
        {"confirm_where", window.confirm_where, "", "color:#555;"},
        {"confirm_field", window.confirm_field, "", "font-weight:bold;"},
        {"confirm_edit", window.confirm_edit, "", "font-size:18px; padding:6px;"},
        {"confirm_reason", window.confirm_reason, "", "color:#888; font-size:11px;"},
        {"prev_button", window.prev_button, "← 前へ", ""},
        {"keep_button", window.keep_button, "このままでよい", ""},
        {"next_button", window.next_button, "直して次へ →", ""},
        {"confirm_progress", window.confirm_progress, "", "color:#555;"},
        {"page_label", window.page_label, "原本", "font-weight:bold;"},
        {"crop_view", window.crop_view, "確認する項目を選ぶと、ここに該当箇所を拡大して出します",
         "background:#2b2b2e; color:#cccccc; border:1px solid #555;"},
        {"status_label", window.status_label,
         "フォルダを選んで「まとめて読み取り」を押してください", "font-size:13px;"},
        {"notes_label", window.notes_label, "", "color:#a06000; font-size:11px;"},
        {"csv_button", window.csv_button, "③ CSVで書き出す", ""},
        {"fit button", button_with_text(&window, "全体に戻す"), "全体に戻す", ""},
        {"crop caption", label_with_text(&window, "該当箇所の拡大"), "該当箇所の拡大", ""},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.widget, nullptr) << c.name;
        EXPECT_EQ(widget_text(c.widget), QString::fromUtf8(c.text)) << c.name;
        EXPECT_EQ(c.widget->styleSheet(), QString::fromUtf8(c.style)) << c.name;
    }
    EXPECT_TRUE(window.notes_label->wordWrap());

    auto* group = window.confirm_edit->parentWidget();
    auto* box = qobject_cast<QGroupBox*>(group);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->title(), "この項目の値");
    EXPECT_TRUE(box->isAncestorOf(window.confirm_field));
    EXPECT_TRUE(box->isAncestorOf(window.confirm_reason));
}

TEST(Frame, LegendHtmlAndTooltip) {
    const QString swatch = "<span style=\"background-color:%1;\">&nbsp;&nbsp;&nbsp;</span>";
    const QString gap = "&nbsp;&nbsp;&nbsp;&nbsp;";
    const QString expected = "色の意味：&nbsp;&nbsp;" + swatch.arg("#ffd9d9") + " 打つ" + gap +
                             swatch.arg("#ffe7c4") + " 選ぶ" + gap + swatch.arg("#fff6bf") +
                             " 見比べる" + gap + swatch.arg("#cdf0cd") + " 直した" + gap +
                             swatch.arg("#dfe8fb") + " 確認済み";
    EXPECT_EQ(MainWindow::_legend_html(), expected);

    MainWindow window;
    auto* legend = window.findChild<QLabel*>("legend");
    ASSERT_NE(legend, nullptr);
    EXPECT_EQ(legend->text(), expected);
    EXPECT_EQ(legend->textFormat(), Qt::RichText);
    EXPECT_EQ(legend->styleSheet(), "color:#444; font-size:11px;");
    EXPECT_TRUE(legend->wordWrap());
    EXPECT_EQ(legend->toolTip(),
              "打つ：原本を見て入力してください\n"
              "選ぶ：原本のどれが正しいか選んでください\n"
              "見比べる：原本と1文字ずつ見比べてください");
    // The legend sits below the tabs in the left pane, on one line.
    EXPECT_EQ(legend->parentWidget(), window.tabs->parentWidget());
    window.show();
    QApplication::processEvents();
    EXPECT_GT(legend->height(), 0);
    EXPECT_LT(legend->height(), 2 * legend->fontMetrics().lineSpacing());
}

TEST(Frame, ColourConstants) {
    EXPECT_STREQ(ACTION_COLORS.at(Action::TYPE_IN), "#ffd9d9");
    EXPECT_STREQ(ACTION_COLORS.at(Action::CHOOSE), "#ffe7c4");
    EXPECT_STREQ(ACTION_COLORS.at(Action::COMPARE), "#fff6bf");
    EXPECT_STREQ(EDITED_COLOR, "#cdf0cd");
    EXPECT_STREQ(CONFIRMED_COLOR, "#dfe8fb");
    EXPECT_STREQ(TEXT_COLOR, "#1a1a1a");
    EXPECT_EQ(PAGE_CACHE_LIMIT, 8);
}

TEST(Frame, SplitterGivesExtraWidthThreeToTwo) {
    MainWindow window;
    auto* splitter = window.findChild<QSplitter*>();
    ASSERT_NE(splitter, nullptr);
    ASSERT_EQ(splitter->count(), 2);
    EXPECT_TRUE(splitter->widget(0)->isAncestorOf(window.tabs));
    EXPECT_TRUE(splitter->widget(1)->isAncestorOf(window.page_view));
    EXPECT_EQ(splitter->widget(0)->sizePolicy().horizontalStretch(), 3);
    EXPECT_EQ(splitter->widget(1)->sizePolicy().horizontalStretch(), 2);

    window.show();
    QApplication::processEvents();
    const QList<int> before = splitter->sizes();
    EXPECT_NEAR(before[0] * 2.0 / before[1], 3.0, 0.02);
    window.resize(1440 + 1000, 900);
    QApplication::processEvents();
    const QList<int> after = splitter->sizes();
    EXPECT_NEAR(after[0] - before[0], 600, 2);
    EXPECT_NEAR(after[1] - before[1], 400, 2);
}

// The button "全体に戻す" undoes the user's zoom.
TEST(Frame, FitButtonRefitsPage) {
    MainWindow window;
    window.show();
    QApplication::processEvents();
    QPixmap page(400, 600);
    page.fill(Qt::white);
    window.page_view->show_page(page);
    const QTransform fitted = window.page_view->transform();
    window.page_view->scale(2.0, 2.0);
    ASSERT_NE(window.page_view->transform(), fitted);
    button_with_text(&window, "全体に戻す")->click();
    EXPECT_EQ(window.page_view->transform(), fitted);
}

TEST(Frame, ButtonRuleFollowsPlanPages) {
    MainWindow window;
    window._plan = FolderPlan{};
    window._update_buttons();
    EXPECT_FALSE(window.read_button->isEnabled());  // a plan without pages

    window._plan->pages.push_back(PageRef{});
    window._update_buttons();
    EXPECT_TRUE(window.read_button->isEnabled());

    window._plan.reset();
    window._update_buttons();
    EXPECT_FALSE(window.read_button->isEnabled());
}

}  // namespace
