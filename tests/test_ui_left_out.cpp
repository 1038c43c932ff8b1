// The files a read leaves out, named with why in the real window: the status line that counts
// them carries the list as its tooltip and opens it in a box when clicked.
#include <QHelpEvent>
#include <QLabel>
#include <QTest>
#include <QTextDocument>

#include "core/reading/left_out.h"
#include "desk_support.h"
#include "ui/main_window.h"

using namespace tavilo;
using desk::qpath;
using desk::wait_until;

namespace {

const auto* const qt_environment = ::testing::AddGlobalTestEnvironment(new desk::QtEnvironment);

const QString KIND = QStringLiteral(": 読み取らない種類のファイルです（");

// What a person reads in a tooltip given as rich text.
QString shown_text(const QString& tooltip) {
    QTextDocument document;
    document.setHtml(tooltip);
    return document.toPlainText();
}

class LeftOut : public desk::DeskTest {
  protected:
    void SetUp() override {
        DeskTest::SetUp();
        window.show();
    }

    std::filesystem::path folder_named(const std::string& name) {
        const auto folder = work.path() / name;
        std::filesystem::create_directories(folder);
        desk::write_page_png(folder / "page1.png", 1);
        return folder;
    }

    // Chooses the folder and waits for the quota query that follows.
    void choose(const std::filesystem::path& folder) {
        dialogs.folders.push_back(qpath(folder));
        window.choose_folder();
        ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
    }

    void click_status_line() {
        QTest::mouseClick(window.status_label, Qt::LeftButton);
        QCoreApplication::processEvents();  // the box opens once the click has been handled
    }

    // The plan's reason for the one PDF that would not open.
    QString pdf_reason() const {
        EXPECT_EQ(window._plan->unreadable.size(), 1u);
        return QString::fromStdString(window._plan->unreadable.at(0).second);
    }
};

TEST_F(LeftOut, TheCountingLineListsEveryFileWithWhyAndOpensTheListWhenClicked) {
    const auto folder = folder_named("mixed");
    testsupport::write_file(folder / "x.pdf", "garbage, not a PDF");
    testsupport::write_file(folder / "memo.txt", "not a page");
    testsupport::write_file(folder / "README", "no suffix");
    testsupport::write_file(folder / "<b>太字&amp;.xlsx", "a name that looks like markup");
    choose(folder);

    // The line itself stays the short count, in plain text.
    const QString line = window.status_label->text();
    EXPECT_TRUE(line.endsWith(
        QStringLiteral("\u3000（対象外のファイル3件は読み取りません／開けないファイル1件）")))
        << line.toStdString();
    EXPECT_EQ(window.status_label->textFormat(), Qt::PlainText);

    const QStringList files = {
        QStringLiteral("開けないファイル（1件）"),
        QStringLiteral("x.pdf: ") + pdf_reason(),
        QStringLiteral("対象外のファイル（3件）"),
        QStringLiteral("<b>太字&amp;.xlsx") + KIND + QStringLiteral("拡張子 .xlsx）"),
        QStringLiteral("memo.txt") + KIND + QStringLiteral("拡張子 .txt）"),
        QStringLiteral("README") + KIND + QStringLiteral("拡張子なし）"),
    };
    // Shown exactly as typed: the markup-like name is escaped, not taken for markup.
    EXPECT_EQ(shown_text(window.status_label->toolTip()),
              (files + QStringList{QStringLiteral("（クリックすると一覧を開きます）")})
                  .join(QChar('\n')));
    EXPECT_EQ(window.status_label->cursor().shape(), Qt::PointingHandCursor);

    click_status_line();
    const auto boxes = dialogs.of_kind("information");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("読み取らないファイル"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("次のファイルは読み取りません。\n\n") + files[0] +
                                 "\n" + files[1] + "\n\n" + files.mid(2).join(QChar('\n')));

    // After a read the plan line comes back with the new quota, and the offer with it.
    window.start_read();
    ASSERT_TRUE(wait_until([&] { return window._sheet && window._threads.empty(); }));
    EXPECT_TRUE(window.status_label->text().endsWith(QStringLiteral("開けないファイル1件）")));
    click_status_line();
    ASSERT_EQ(dialogs.of_kind("information").size(), 2u);
    EXPECT_EQ(dialogs.of_kind("information")[1].text, boxes[0].text);

    // Once the line says something else, it offers nothing.
    dialogs.save_paths.push_back(qpath(work.path() / "out.csv"));
    dialogs.answers.push_back(true);  // export with cells left unchecked
    window.export_csv();
    ASSERT_TRUE(window.status_label->text().startsWith(QStringLiteral("CSV を書き出しました")));
    click_status_line();
    EXPECT_EQ(dialogs.of_kind("information").size(), 2u);
    QHelpEvent hover(QEvent::ToolTip, QPoint(2, 2), window.status_label->mapToGlobal(QPoint(2, 2)));
    QCoreApplication::sendEvent(window.status_label, &hover);
    EXPECT_EQ(window.status_label->toolTip(), QString());
    EXPECT_NE(window.status_label->cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(LeftOut, TheTooltipListsThirtyFilesAndTheBoxAllOfThem) {
    const auto folder = folder_named("many");
    QStringList names;
    for (int i = 1; i <= 35; ++i) {
        const std::string name = "note" + std::to_string(i) + ".txt";
        testsupport::write_file(folder / name, "x");
        names << QString::fromStdString(name) + KIND + QStringLiteral("拡張子 .txt）");
    }
    choose(folder);
    EXPECT_EQ(
        shown_text(window.status_label->toolTip()),
        (QStringList{QStringLiteral("対象外のファイル（35件）")} + names.mid(0, 30) +
         QStringList{QStringLiteral("ほか5件"), QStringLiteral("（クリックすると一覧を開きます）")})
            .join(QChar('\n')));
    click_status_line();
    const auto boxes = dialogs.of_kind("information");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              QStringLiteral("次のファイルは読み取りません。\n\n対象外のファイル（35件）\n") +
                  names.join(QChar('\n')));
}

TEST_F(LeftOut, AFolderThatLeavesNothingOutOffersNothingAfterOneThatDid) {
    const auto broken = folder_named("broken");
    testsupport::write_file(broken / "x.pdf", "garbage");
    choose(broken);
    EXPECT_FALSE(window.status_label->toolTip().isEmpty());
    EXPECT_TRUE(shown_text(window.status_label->toolTip()).contains(QStringLiteral("x.pdf: ")));

    choose(folder_named("clean"));
    EXPECT_EQ(window.status_label->toolTip(), QString());
    EXPECT_NE(window.status_label->cursor().shape(), Qt::PointingHandCursor);
    click_status_line();
    EXPECT_TRUE(dialogs.of_kind("information").empty());
}

}  // namespace
