// The window's frame: fields, widget tree, colour legend, button rule and signal wiring.
#include "ui/main_window.h"

#include <QAbstractItemDelegate>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStringList>
#include <QTabWidget>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/review/review_editor.h"
#include "core/review/saved_review.h"
#include "core/review/sheet.h"
#include "ui/column_fit.h"
#include "ui/full_text_tips.h"
#include "ui/headline_keeper.h"
#include "ui/image_view.h"
#include "ui/page_producer.h"

// Resources built into a static library are registered only when asked for by name, and the
// macro must be used outside any namespace.
static void init_assets() { Q_INIT_RESOURCE(assets); }

namespace tavilo {

namespace {

// Plain text always: these labels show file names, library messages and the service's texts,
// which must never be taken as markup, links or images.
QLabel* styled_label(const QString& text, const char* style) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(style);
    return label;
}

// Rendered from assets/tavilo.svg: Qt reads PNG everywhere, SVG only with an extra module.
QIcon _app_icon() {
    init_assets();
    QIcon icon;
    for (int size : {16, 32, 48, 256})
        icon.addFile(QStringLiteral(":/assets/tavilo-%1.png").arg(size), QSize(size, size));
    return icon;
}

QString swatch(const char* colour) {
    return QStringLiteral("<span style=\"background-color:%1;\">&nbsp;&nbsp;&nbsp;</span>")
        .arg(QString::fromLatin1(colour));
}

}  // namespace

MainWindow::MainWindow() {
    _page_producer = new PageProducer(this);
    connect(_page_producer, &PageProducer::page_ready, this, &MainWindow::_on_page_ready);
    connect(_page_producer, &PageProducer::page_skipped, this, &MainWindow::_on_page_skipped);
    connect(_page_producer, &PageProducer::region_ready, this, &MainWindow::_on_region_ready);
    setWindowTitle("Tavilo");
    resize(1440, 900);
    setWindowIcon(_app_icon());
    setCentralWidget(_build_ui());
    _install_shortcuts();
    review_retry_timer = new QTimer(this);
    connect(review_retry_timer, &QTimer::timeout, this, &MainWindow::retry_review_saves);
    review_poll_timer = new QTimer(this);
    connect(review_poll_timer, &QTimer::timeout, this, &MainWindow::take_others_changes);
    _offer_last_folder();
    _update_buttons();
}

MainWindow::~MainWindow() {
    // The label's click filter calls into this window: it must not see the events that
    // destroying the widgets below sends, when this object is a MainWindow no more.
    if (_left_out_clicks) status_label->removeEventFilter(_left_out_clicks);
    // Nor what the table and a cell's editor left open report as they go.
    table->itemDelegate()->disconnect(this);
    table->disconnect(this);
    // Workers use the client and report to this window; a read cannot be stopped, so let each
    // running thread end before anything it uses goes away.
    for (auto& [thread, worker] : _threads) {
        if (!thread) continue;
        thread->quit();
        thread->wait();
        delete worker.data();  // its thread's event loop is gone and cannot delete it any more
    }
}

QWidget* MainWindow::_build_ui() {
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);

    layout->addWidget(_build_top_bar(), 0);
    auto* splitter = new QSplitter(Qt::Horizontal);
    splitter->addWidget(_build_left_pane());
    splitter->addWidget(_build_right_pane());
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);
    // QSplitter shares width changes in proportion to the panes' current widths; starting at
    // 3 : 2 makes every later widening go three parts left, two parts right.
    splitter->setSizes({3000, 2000});
    layout->addWidget(splitter, 1);
    layout->addWidget(_build_bottom_bar(), 0);
    return central;
}

QWidget* MainWindow::_build_top_bar() {
    auto* bar = new QWidget;
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(0, 0, 0, 0);

    choose_button = new QPushButton("① フォルダを選ぶ");
    folder_label = styled_label("書類の写真・PDF が入ったフォルダを選んでください", "color:#555;");
    read_button = new QPushButton("② まとめて読み取り");
    engine_box = new QComboBox;
    engine_box->addItem(QStringLiteral("このPCで読み取る（無料）"), int(ReadingEngine::local));
    engine_box->addItem(QStringLiteral("読み取りサービス（課金）"), int(ReadingEngine::service));
    engine_box->setToolTip(QStringLiteral("どこで読み取るか。選んだ方を次からも使います"));
    progress = new QProgressBar;
    progress->setFixedWidth(240);
    progress->hide();

    recent_button = new QToolButton;
    recent_button->setText(QStringLiteral("最近のフォルダ"));
    recent_button->setToolTip(QStringLiteral(
        "前に読み取ったフォルダを開き、その結果を台帳から表示します（送信しません）"));
    recent_button->setPopupMode(QToolButton::InstantPopup);
    // The style's own menu arrow is drawn over the last character of the text: an arrow in the
    // text instead.
    recent_button->setText(recent_button->text() + QStringLiteral(" ▾"));
    recent_button->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
    recent_menu = new QMenu(recent_button);
    recent_button->setMenu(recent_menu);
    subfolders_box = new QCheckBox(QStringLiteral("サブフォルダも読む"));
    subfolders_box->setToolTip(QStringLiteral(
        "選んだフォルダの下のフォルダ（月ごとのフォルダなど）のファイルも読み取ります"));

    layout->addWidget(choose_button);
    layout->addWidget(recent_button);
    layout->addWidget(subfolders_box);
    layout->addWidget(folder_label, 1);
    layout->addWidget(engine_box);
    layout->addWidget(read_button);
    layout->addWidget(progress);

    connect(choose_button, &QPushButton::clicked, this, &MainWindow::choose_folder);
    connect(read_button, &QPushButton::clicked, this, &MainWindow::_on_read_button);
    connect(recent_menu, &QMenu::aboutToShow, this, &MainWindow::_fill_recent_menu);
    connect(subfolders_box, &QCheckBox::toggled, this, &MainWindow::_on_subfolders_toggled);
    connect(engine_box, &QComboBox::activated, this, [this](int index) {
        choose_engine(static_cast<ReadingEngine>(engine_box->itemData(index).toInt()));
    });
    return bar;
}

QWidget* MainWindow::_build_left_pane() {
    auto* pane = new QWidget;
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);

    tabs = new QTabWidget;
    tabs->addTab(_build_table(), "全件の表");
    tabs->addTab(_build_confirm_panel(), "順に確認");  // index 1: the queue relies on it
    layout->addWidget(tabs, 1);

    auto* legend = new QLabel(_legend_html());
    legend->setTextFormat(Qt::RichText);
    legend->setStyleSheet("color:#444; font-size:11px;");
    legend->setWordWrap(true);
    legend->setToolTip(_legend_tooltip());
    legend->setObjectName("legend");
    layout->addWidget(legend);

    connect(tabs, &QTabWidget::currentChanged, this, &MainWindow::_on_tab_changed);
    return pane;
}

QWidget* MainWindow::_build_table() {
    table = new QTableWidget(0, 0);
    table->setAlternatingRowColors(true);
    table->setSelectionBehavior(QAbstractItemView::SelectItems);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    table->setItemDelegate(new FullTextTips(table));  // before the keys hook its closeEditor
    column_fit = new ColumnFit(table);

    connect(table, &QTableWidget::itemSelectionChanged, this, &MainWindow::_on_table_selection);
    connect(table, &QTableWidget::itemChanged, this, &MainWindow::_on_table_edited);

    // The sums a person compares with the payment list, below the rows they add up.
    auto* pane = new QWidget;
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(table, 1);
    sums_label = styled_label("", "font-size:12px;");
    sums_label->setWordWrap(true);
    sums_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(sums_label);
    return pane;
}

QWidget* MainWindow::_build_confirm_panel() {
    auto* panel = new QWidget;
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(10);

    confirm_action = styled_label("読み取ると、ここに確認が必要な項目が順に出ます",
                                  "font-size:20px; font-weight:bold;");
    confirm_hint = styled_label("", "color:#333; font-size:13px;");
    confirm_where = styled_label("", "color:#555;");
    layout->addWidget(confirm_action);
    layout->addWidget(confirm_hint);
    layout->addWidget(confirm_where);

    auto* value_box = new QGroupBox("この項目の値");
    auto* value_layout = new QVBoxLayout(value_box);
    confirm_field = styled_label("", "font-weight:bold;");
    confirm_edit = new QLineEdit;
    confirm_edit->setStyleSheet("font-size:18px; padding:6px;");
    confirm_reason = styled_label("", "color:#888; font-size:11px;");
    value_layout->addWidget(confirm_field);
    value_layout->addWidget(confirm_edit);
    value_layout->addWidget(confirm_reason);
    confirm_history = styled_label("", "color:#666; font-size:11px;");
    confirm_history->setWordWrap(true);
    value_layout->addWidget(confirm_history);
    layout->addWidget(value_box);

    auto* buttons = new QHBoxLayout;
    prev_button = new QPushButton("← 前へ");
    keep_button = new QPushButton("このままでよい");
    next_button = new QPushButton("直して次へ →");
    buttons->addWidget(prev_button);
    buttons->addWidget(keep_button);
    buttons->addWidget(next_button);
    layout->addLayout(buttons);

    confirm_progress = styled_label("", "color:#555;");
    layout->addWidget(confirm_progress);
    layout->addStretch(1);

    // Return in the value line does exactly what "直して次へ →" does.
    connect(confirm_edit, &QLineEdit::returnPressed, this, &MainWindow::confirm_and_next);
    connect(prev_button, &QPushButton::clicked, this, [this] { _move_queue(-1); });
    connect(keep_button, &QPushButton::clicked, this, &MainWindow::keep_and_next);
    connect(next_button, &QPushButton::clicked, this, &MainWindow::confirm_and_next);
    return panel;
}

QWidget* MainWindow::_build_right_pane() {
    auto* pane = new QWidget;
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);

    page_label = styled_label("原本", "font-weight:bold;");
    page_view = new PageView;
    layout->addWidget(page_label);
    layout->addWidget(page_view, 1);

    auto* crop_row = new QHBoxLayout;
    auto* fit_button = new QPushButton("全体に戻す");
    crop_row->addWidget(styled_label("該当箇所の拡大", ""));
    crop_row->addStretch(1);
    crop_row->addWidget(fit_button);
    layout->addLayout(crop_row);

    crop_view = new CropView;
    layout->addWidget(crop_view);

    connect(fit_button, &QPushButton::clicked, page_view, &PageView::fit_page);
    return pane;
}

QWidget* MainWindow::_build_bottom_bar() {
    auto* bar = new QFrame;
    bar->setFrameShape(QFrame::StyledPanel);
    auto* layout = new QHBoxLayout(bar);

    auto* column = new QVBoxLayout;
    status_label =
        styled_label("フォルダを選んで「まとめて読み取り」を押してください", "font-size:13px;");
    headline_label = styled_label("", "color:#333; font-size:12px;");
    headline_label->setWordWrap(true);
    headline_keeper = new HeadlineKeeper(status_label, headline_label);
    notes_label = styled_label("", "color:#a06000; font-size:11px;");
    notes_label->setWordWrap(true);
    column->addWidget(status_label);
    column->addWidget(headline_label);
    column->addWidget(notes_label);
    layout->addLayout(column, 1);

    csv_button = new QPushButton("③ CSVで書き出す");
    csv_button->setToolTip(
        QStringLiteral("保存するときのファイルの種類で、会計ソフトに取り込む形式も選べます"));
    export_settings_button = new QPushButton(QStringLiteral("書き出しの設定…"));
    export_settings_button->setToolTip(
        QStringLiteral("会計ソフト向けの形式で書き出す勘定科目と税区分"));
    database_button = new QPushButton(QStringLiteral("共有データベースの設定…"));
    database_button->setToolTip(QStringLiteral(
        "台帳と確認の記録を事務所の PostgreSQL サーバーに置く設定と、この PC の台帳の取り込み"));
    register_button = new QPushButton(QStringLiteral("登録番号データの取り込み…"));
    reread_button = new QPushButton(QStringLiteral("このPCで読んだ項目をサービスで読み直す"));
    reread_button->setToolTip(QStringLiteral(
        "前に読み取ったページに後から加わった項目（登録番号・税率ごとの金額）は、この PC で"
        "無料で読み取っています。サービスで読み直すと、1ページにつき1回消費します"));
    reread_button->hide();
    layout->addWidget(reread_button);
    layout->addWidget(register_button);
    layout->addWidget(database_button);
    layout->addWidget(export_settings_button);
    layout->addWidget(csv_button);

    connect(csv_button, &QPushButton::clicked, this, &MainWindow::export_csv);
    connect(export_settings_button, &QPushButton::clicked, this, &MainWindow::edit_export_settings);
    connect(database_button, &QPushButton::clicked, this, &MainWindow::edit_database_settings);
    connect(register_button, &QPushButton::clicked, this, &MainWindow::import_register);
    connect(reread_button, &QPushButton::clicked, this, &MainWindow::reread_local_fields);
    return bar;
}

QString MainWindow::_legend_html() {
    QStringList entries;
    for (Action action : ACTION_ORDER) {
        const auto colour = ACTION_COLORS.find(action);
        if (colour == ACTION_COLORS.end()) continue;
        entries << swatch(colour->second) + " " + QString::fromStdString(action_text(action));
    }
    entries << swatch(EDITED_COLOR) + " 直した";
    entries << swatch(CONFIRMED_COLOR) + " 確認済み";
    return "色の意味：&nbsp;&nbsp;" + entries.join("&nbsp;&nbsp;&nbsp;&nbsp;");
}

QString MainWindow::_legend_tooltip() {
    QStringList lines;
    for (Action action : ACTION_ORDER) {
        if (!ACTION_COLORS.contains(action)) continue;
        lines << QString::fromStdString(action_text(action) + "：" + ACTION_HINTS.at(action));
    }
    return lines.join("\n");
}

void MainWindow::_update_buttons() {
    // While a read runs the read button is its stop button.
    if (!_read_stop) read_button->setEnabled(_plan && _plan->page_count() > 0);
    engine_box->setEnabled(!_read_stop);
    const QSignalBlocker quiet(engine_box);
    engine_box->setCurrentIndex(engine_box->findData(int(reading_engine())));
    csv_button->setEnabled(_sheet_row_count() > 0);
    reread_button->setVisible(_sheet && has_locally_read_cells(*_sheet) &&
                              reading_engine() == ReadingEngine::service);
    reread_button->setEnabled(!_read_stop);
}

}  // namespace tavilo
