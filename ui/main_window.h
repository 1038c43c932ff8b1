#pragma once
// The tool's one window: frame (main_window.cpp), folder choice, quota and reading run
// (main_window_read.cpp), export (main_window_export.cpp), results table and confirmation queue
// (main_window_review.cpp), the shared database's settings (main_window_database.cpp).
#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "core/action.h"
#include "core/base/json.h"
#include "core/intake/pages.h"
#include "core/intake/pdf_passwords.h"
#include "core/reading/engine_choice.h"
#include "core/reading/plan_cost.h"
#include "core/reading/read_end.h"
#include "core/review/page_cache.h"
#include "ui/page_images.h"
#include "ui/workers.h"

class QAction;
class QCloseEvent;
class QFrame;
class QKeyEvent;
class QPoint;
class QMenu;
class QCheckBox;
class QToolButton;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QComboBox;
class QTabWidget;
class QTableWidget;
class QTableWidgetItem;
class QThread;
class QTimer;

namespace tavilo {

class KelvoraClient;
class LocalEnginePool;
class ReviewEditor;
class ReviewStore;
struct BatchResult;
struct CellPlace;
struct Sheet;
struct Row;
struct Cell;
class Dialogs;
class PageView;
class CropView;
class PageProducer;
class ColumnFit;
class HeadlineKeeper;

// Cell colours, also drawn as the legend's swatches ("#" and six lower-case hex digits).
inline const std::map<Action, const char*> ACTION_COLORS = {
    {Action::TYPE_IN, "#ffd9d9"},
    {Action::CHOOSE, "#ffe7c4"},
    {Action::COMPARE, "#fff6bf"},
};
inline constexpr const char* EDITED_COLOR = "#cdf0cd";
inline constexpr const char* CONFIRMED_COLOR = "#dfe8fb";
inline constexpr const char* TEXT_COLOR = "#1a1a1a";

// How often unsaved review changes are saved again.
inline constexpr int REVIEW_RETRY_MS = 5000;
// How often an open sheet looks for others' changes of its pages (a cheap look: the embedded
// database's change counter, the server's notifications).
inline constexpr int REVIEW_POLL_MS = 1000;

// Most page images held at once; pages are large, so never all of them. Their bytes are
// bounded too (PAGE_CACHE_MAX_BYTES).
inline constexpr int PAGE_CACHE_LIMIT = 8;
// Page images are made for twice the page view's size (a 2× zoom stays sharp), and at least
// this many pixels on each side, so a small view does not make blurred pages.
inline constexpr int PAGE_DISPLAY_MIN_FIT_PX = 1600;

// A page as the page view shows it: an image at most screen-sized, and the page image's full
// size, which outlines and crops are measured on.
struct ShownPage {
    QPixmap pixmap;
    QSize full_size;
};

// Members are public so that tests and the self-test can drive and inspect the window; names
// with a leading underscore are the window's own state and handlers.
class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    MainWindow();
    ~MainWindow() override;  // waits for running workers: a running QThread must not be destroyed

    // ---- State, in construction order ----
    // Shared pointers: the client is shared with worker threads, and both can be held here
    // while their headers stay out of this one.
    std::shared_ptr<KelvoraClient> _client;  // made on first need by client()
    // The engine the person chose here (kept in engine.json); none: reading_engine() decides.
    std::optional<ReadingEngine> _engine;
    std::shared_ptr<LocalEnginePool> _local_engine;  // made on first need by local_engine()
    std::optional<std::filesystem::path> _folder;    // the folder chosen last
    std::optional<FolderPlan> _plan;                 // plan of _folder; empty when planning failed
    // Passwords of locked PDFs the person gave in this session; in memory only.
    PdfPasswords _pdf_passwords;
    std::shared_ptr<Sheet> _sheet;
    // The fields the table has columns for, in their order (shown_fields).
    std::vector<std::string> _table_fields;  // the loaded sheet; replaced whole by load_sheet
    // Where the person's review is kept as it is made: opened with the first sheet, null while
    // it cannot be opened (tried again on each change and each retry).
    std::unique_ptr<ReviewStore> _review_store;
    QString _review_open_failure;    // why it could not be opened, the last time it was tried
    bool _review_open_told = false;  // that failure is told in a box once
    // Every change to the loaded sheet's review, undoable; made with the sheet, gone with it.
    std::unique_ptr<ReviewEditor> _editor;
    // Editors of sheets a new read replaced while they still held unsaved changes, with their
    // sheets: kept until those are saved, so a new read drops none.
    std::vector<std::pair<std::shared_ptr<Sheet>, std::unique_ptr<ReviewEditor>>> _earlier_unsaved;
    // While the editors hold unsaved changes, they save them again at this pace.
    QTimer* review_retry_timer = nullptr;
    // While a sheet is loaded, others' changes of its pages are taken at this pace.
    QTimer* review_poll_timer = nullptr;
    bool _shows_unsaved_review = false;   // the status line tells of unsaved changes
    bool _close_leaving_unsaved = false;  // the person chose to close without them
    std::optional<Json> _quota;           // last answer of GET /amount
    // Whether _quota still tells what is free: not once a paid read has started after it.
    bool _quota_current = false;
    bool _reread_next = false;           // the next read sends the pages completed on this computer
    bool _read_allowance_known = false;  // the running read knew the free scans left
    std::optional<PlanCost> _read_cost;  // the running read's plan: what it would send
    // The confirmation queue: (row, cell) pointers into *_sheet. Rows and cells are never added
    // or removed once a sheet is built, so the pointers live exactly as long as the sheet;
    // load_sheet replaces sheet and queue together.
    std::vector<std::pair<Row*, Cell*>> _queue;
    int _queue_index = 0;
    // Page images by row index, in insertion order; first in, first out.
    PageCache<int, ShownPage> _page_images{PAGE_CACHE_LIMIT, PAGE_CACHE_MAX_BYTES};
    const Row* _current_row = nullptr;  // row whose page is on display; compared by identity
    ShownPage _shown;                   // that row's page, also once the cache let it go
    // The page asked for and not yet drawn, with the cell to show on it; null when none.
    const Row* _waiting_row = nullptr;
    const Cell* _waiting_cell = nullptr;
    QRect _crop_area;  // the part of the shown page the crop view enlarges, in full pixels
    PageProducer* _page_producer = nullptr;  // makes page images off this thread
    // Workers still running, in start order. QPointer: a pair never dangles, and threads are
    // compared by identity.
    std::vector<std::pair<QPointer<QThread>, QPointer<QObject>>> _threads;
    bool _updating_table = false;  // true while the window itself writes cell texts

    // File, folder, input and message dialogs go through this seam so tests never meet a modal
    // dialog. Null means the standard dialogs; tests set their own (not owned).
    Dialogs* _dialogs = nullptr;

    // ---- Widgets that handlers reach ----
    QPushButton* choose_button = nullptr;
    QLabel* folder_label = nullptr;
    QPushButton* read_button = nullptr;
    QComboBox* engine_box = nullptr;       // which engine reads: this computer or the service
    QCheckBox* subfolders_box = nullptr;   // "サブフォルダも読む", kept in folders.json
    QToolButton* recent_button = nullptr;  // the folders read last, reopened from the ledger
    QMenu* recent_menu = nullptr;
    QProgressBar* progress = nullptr;
    QTabWidget* tabs = nullptr;
    QTableWidget* table = nullptr;
    ColumnFit* column_fit = nullptr;  // the table's column widths: shared, and the person's kept
    QLabel* confirm_action = nullptr;
    QLabel* confirm_hint = nullptr;
    QLabel* confirm_where = nullptr;
    QLabel* confirm_field = nullptr;
    QLineEdit* confirm_edit = nullptr;
    QLabel* confirm_reason = nullptr;
    QLabel* confirm_history = nullptr;  // the cell's latest changes: who typed what, when
    QPushButton* prev_button = nullptr;
    QPushButton* keep_button = nullptr;
    QPushButton* next_button = nullptr;
    QLabel* confirm_progress = nullptr;
    QLabel* page_label = nullptr;
    PageView* page_view = nullptr;
    CropView* crop_view = nullptr;
    QLabel* status_label = nullptr;
    // The last read's headline, "読み取り結果: {headline}", in view while the status line says
    // something else (the quota answer after the read, a review step).
    QLabel* headline_label = nullptr;
    HeadlineKeeper* headline_keeper = nullptr;
    QLabel* notes_label = nullptr;
    QLabel* sums_label = nullptr;  // below the table: the sums of the rows read, as corrected
    QPushButton* csv_button = nullptr;
    QPushButton* export_settings_button = nullptr;  // "書き出しの設定…"
    QPushButton* database_button = nullptr;         // "共有データベースの設定…"
    QPushButton* register_button = nullptr;         // "登録番号データの取り込み…"
    // "このPCで読んだ項目をサービスで読み直す": shown while answers completed here can be read
    // through the service instead.
    QPushButton* reread_button = nullptr;
    // The table's context menu and its actions (built once; the menu pops up on request).
    QMenu* table_menu = nullptr;
    QAction* confirm_cell_action = nullptr;
    QAction* clear_cell_action = nullptr;
    QAction* undo_action = nullptr;
    QAction* redo_action = nullptr;

    // ---- Frame (main_window.cpp) ----
    QWidget* _build_ui();
    QWidget* _build_top_bar();
    QWidget* _build_left_pane();
    QWidget* _build_table();
    QWidget* _build_confirm_panel();
    QWidget* _build_right_pane();
    QWidget* _build_bottom_bar();
    static QString _legend_html();
    static QString _legend_tooltip();
    void _update_buttons();
    int _sheet_row_count() const;  // 0 without a sheet (main_window_review.cpp)

    // ---- Folder choice, key prompt and quota (main_window_read.cpp) ----
    // The held client or a new one (prompting for the key); null when the user gives none or
    // chooses to read on this computer instead (reading_engine() then says local).
    KelvoraClient* client();
    // The engine chosen here, else the kept choice, else the service when a key is found, else
    // this computer.
    ReadingEngine reading_engine() const;
    // Keeps the choice (told in a box when it cannot be kept) and shows what it means.
    void choose_engine(ReadingEngine engine);
    // The held local engine or a new one; null, after a box saying why, when it cannot start.
    LocalEnginePool* local_engine();
    // Everything a read needs from the engine chosen; false when the person gave nothing.
    bool _engine_ready();
    // The chosen folder's reading session with this window's engine, passwords and pace.
    ReadingSession _session() const;
    Dialogs& dialogs();  // *_dialogs, or the standard dialogs when it is null
    void refresh_quota();
    void _show_plan();
    // Asks for the password of each locked PDF of the plan until it opens or the person skips
    // the file; true when one was unlocked (the folder must then be planned again).
    bool _ask_pdf_passwords();
    // Runs worker->run() on a thread of its own; the worker has signals finished and failed.
    void _run_in_thread(QObject* worker);

    // ---- Reading run (main_window_read.cpp) ----
    void _on_read_finished(const BatchResult& batch);
    void load_sheet(Sheet sheet);
    void _show_headline();

    // ---- Results table (main_window_review.cpp) ----
    void _fill_table();
    void _fit_columns();
    void _paint_table();
    void _refresh_counts();
    void _show_sums();
    // Shows the row's page with the cell's outline and crop: at once when its image is at
    // hand, else once it is made (the page view says it is being prepared meanwhile). Then
    // asks for the pages likely shown next.
    void _show_page(const Row& row, const Cell* cell);
    void _draw_page(const Row& row, const Cell* cell, const ShownPage& page);
    void _prepare_ahead(const Row& row);
    QSize _display_fit() const;  // the size page images are made for

    // ---- Confirmation queue (main_window_review.cpp) ----
    void _rebuild_queue();
    // The current (row, cell) pair, or (nullptr, nullptr).
    std::pair<Row*, Cell*> _current_pair() const;
    void _show_queue_item();
    void _after_confirm();
    void _queue_new_flags();  // cells a check flagged since the queue was built
    void _sync_table_from_sheet();

    // ---- Kept review, undo and the keyboard (main_window_keys.cpp) ----
    void _install_shortcuts();
    // Opens the store when it is not open; the first failure is told in a box. A store opened
    // after the sheet takes the editor's unsaved changes.
    void _open_review_store();
    // Runs one change through the editor; a change the store did not take stays unsaved.
    bool _change_review(const std::function<bool(ReviewEditor&)>& change);
    int _unsaved_review_count() const;
    // The status line tells how many changes are unsaved and why, the retry timer runs while
    // there are any; once none is left the line says they were saved.
    void _show_review_saving();
    // After the database settings changed: the review store moves to the store now chosen
    // (its unsaved changes go there, the sheet takes what it holds) or takes the name it saves
    // under; the status line says where the ledger and the review are kept
    // (main_window_database.cpp).
    void _use_chosen_store();
    // On closing with unsaved changes: true when the person closes without them.
    bool _may_close_with_unsaved_review();
    // The keyboard goes to the view on show: the table, or the queue's value box.
    void _focus_shown_view();
    // The table's current field cell, or none.
    std::optional<CellPlace> _table_place() const;
    // Selects a field cell in the table.
    void _select_in_table(const CellPlace& place);
    // After undo or redo: both views show the cell's state, the status line says what happened.
    void _after_history_step(const CellPlace& place, const QString& what);
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool _on_table_key(QKeyEvent* key);
    bool _on_queue_key(QKeyEvent* key);

  public Q_SLOTS:
    // main_window_read.cpp
    void choose_folder();
    // Reads the folder again through the service for the pages whose added fields were read on
    // this computer (one request each, past the free scans only after the question).
    void reread_local_fields();
    // Opens a folder read before and shows what the ledger keeps of it, sending nothing.
    void open_recent_folder(const std::filesystem::path& folder);
    void _fill_recent_menu();
    void _offer_last_folder();
    void _remember_folder();
    void _on_subfolders_toggled(bool read_subfolders);
    void _on_kept_read_finished(const BatchResult& batch);
    // Plans _folder (asking for PDF passwords); false, having said why, when it cannot.
    bool _plan_folder();
    void start_read();
    // Stops the running read: no new request starts, answers in flight are kept.
    void stop_read();
    void _on_read_button();  // starts a read, or stops the running one
    // main_window_export.cpp
    void export_csv();  // in the format chosen in the save dialog
    void edit_export_settings();
    // main_window_database.cpp: the shared database's settings; once saved, the next read
    // and the review use the store they choose.
    void edit_database_settings();
    // main_window_register.cpp: downloaded register files into the register, on a worker.
    void import_register();
    void _on_quota(const tavilo::Json& amount);
    void _forget_thread(QThread* thread);
    void _on_progress(int done, int total, const QString& label);
    void _on_read_failed(const QString& message);
    void _on_spending_question(const tavilo::SpendingQuestion& question,
                               const tavilo::SpendingAnswer& answer);

    // main_window_review.cpp
    void _on_table_edited(QTableWidgetItem* item);
    void _on_table_selection();
    void _move_queue(int step);
    void keep_and_next();
    void confirm_and_next();
    void _on_tab_changed(int index);
    void _on_page_ready(int key, const tavilo::PageImage& page);
    void _on_page_skipped(int key);
    void _on_region_ready(int key, QRect region, const QImage& image);

    // main_window_keys.cpp
    void undo_review();
    void redo_review();
    void confirm_current_cell();      // the table's current cell, its shown value confirmed
    void clear_current_review();      // the current cell of the view in use back to unchecked
    void move_to_doubtful(int step);  // the table's next/previous cell that needs review
    void switch_view();               // table <-> queue
    void _on_table_menu(const QPoint& position);
    void _on_editor_closed(QWidget* editor, int hint);
    // Opens the store if it is missing and saves the unsaved changes (the retry timer's slot).
    void retry_review_saves();
    // Takes the changes others made to the loaded sheet's pages since the last look, except on
    // cells this window has not saved yet, and says who made them (the poll timer's slot).
    void take_others_changes();

  protected:
    // main_window_read.cpp: a running read is allowed to finish (and save its ledger) first.
    void closeEvent(QCloseEvent* event) override;
    // main_window_attention.cpp: coming back to the window drops the read's end notice.
    void changeEvent(QEvent* event) override;

  public:
    // ---- Reading run: closing while a read runs (main_window_read.cpp) ----
    bool _close_when_idle = false;  // the user closed the window during a read
    // The running read's stop, shared with its worker; null when no read runs.
    std::shared_ptr<std::stop_source> _read_stop;
    void _end_read_controls();  // the read button and progress bar after a read ended
    void _close_if_idle();      // closes once that read has ended

    // ---- Reading run: waits for the limit, time left (main_window_read.cpp) ----
    ReadPace _read_pace;     // the service's limit; tests set a small one and their own clock
    bool _waiting = false;   // the status line counts down a wait for the per-minute limit
    QString _progress_text;  // the status line's progress text, put back when a wait ends

    // ---- Files left out of a read (main_window_read.cpp) ----
    // The plan line that counts them, as the status line showed it, and the full list that
    // clicking that line opens; both empty when the plan leaves nothing out.
    QString _left_out_line;
    QString _left_out_list;
    QObject* _left_out_clicks = nullptr;  // the status line's click and tooltip watcher
    // True while the status line still shows that plan line.
    bool _offers_left_out() const;
    // After the status line was set to the plan's line: offers the plan's left-out files on it.
    void _offer_left_out(const QString& line);

    // ---- A read that ends while the window is not in front (main_window_attention.cpp) ----
    // How and when it ended ("19:42に読み取りが終わりました"), put in front of the status lines
    // about the read until the window is active again; empty when the person saw it end.
    QString _read_end_notice;
    int _attention_asked = 0;  // times the window asked for attention (QApplication::alert)
    // When the window is not active: asks for attention and leads the status line with the
    // notice; otherwise forgets any earlier notice.
    void _notice_read_end(ReadEnding ending);
    QString _with_read_end_notice(const QString& line) const;

  public Q_SLOTS:
    void _on_waiting(double seconds_left);
    void _on_time_left(double seconds);
    // The list of files the read leaves out, with why, in an information box.
    void show_left_out();
};

}  // namespace tavilo
