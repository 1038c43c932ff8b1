// Folder choice, key prompt and quota; the reading run, and closing during a read.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "core/base/utf8.h"
#include "core/intake/pdf_passwords.h"
#include "core/local/local_engine.h"
#include "core/reading/left_out.h"
#include "core/reading/plan_line.h"
#include "core/review/review_editor.h"
#include "core/review/saved_review.h"
#include "core/review/sheet.h"
#include "core/service/config.h"
#include "core/service/kelvora.h"
#include "core/service/quota.h"
#include "core/session/folder_choice.h"
#include "core/session/reading_session.h"
#include "ui/dialogs.h"
#include "ui/headline_keeper.h"
#include "ui/main_window.h"
#include "ui/page_producer.h"
#include "ui/qt_text.h"
#include "ui/workers.h"

namespace tavilo {

namespace {

// The system's own failures carry texts meant for the user; others get their kind in front.
QString user_text(const std::exception& failure) {
    if (dynamic_cast<const CredentialsNotFound*>(&failure) ||
        dynamic_cast<const InvalidCredentials*>(&failure))
        return qs(failure.what());
    return qs(failure_text(failure));
}

// Worker threads are named after their worker's class, so a read can be told from a query.
bool is_read_thread(const QPointer<QThread>& thread) {
    return thread &&
           thread->objectName() == QLatin1String(ReadWorker::staticMetaObject.className());
}

const QString READ_TEXT = QStringLiteral("② まとめて読み取り");
const QString STOP_TEXT = QStringLiteral("読み取りを中止");

// The tooltip lists at most this many files; a click shows all of them.
constexpr int TOOLTIP_FILES = 30;

const QString LEFT_OUT_TITLE = QStringLiteral("読み取らないファイル");

// Opens the list of left-out files when the status line that counts them is clicked, and drops
// the offer (tooltip and hand cursor) once the line says something else. The line itself stays
// plain text: file names must never be read as markup.
class LeftOutClicks : public QObject {
  public:
    explicit LeftOutClicks(MainWindow* window) : QObject(window), window_(window) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != window_->status_label) return false;
        switch (event->type()) {
            case QEvent::Enter:
            case QEvent::ToolTip:
                if (!window_->_offers_left_out()) {
                    window_->status_label->setToolTip(QString());
                    window_->status_label->unsetCursor();
                }
                return false;
            case QEvent::MouseButtonRelease:
                if (window_->_offers_left_out() &&
                    static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
                    // Queued: the box opens after the click has been handled, not inside it.
                    QMetaObject::invokeMethod(window_, &MainWindow::show_left_out,
                                              Qt::QueuedConnection);
                    return true;
                }
                return false;
            default:
                return false;
        }
    }

  private:
    MainWindow* window_;
};

struct LeftOutGroup {
    QString heading;
    std::vector<std::string> lines;  // "ファイル名: 理由"
};

// Each group under its heading with its count, at most `limit` files in all (the rest counted
// in one line); `spaced` puts an empty line between groups.
QStringList left_out_lines(const std::vector<LeftOutGroup>& groups, std::size_t limit,
                           bool spaced) {
    QStringList out;
    std::size_t listed = 0;
    std::size_t total = 0;
    for (const LeftOutGroup& group : groups) {
        total += group.lines.size();
        if (group.lines.empty() || listed >= limit) continue;
        if (spaced && !out.isEmpty()) out << QString();
        out << QStringLiteral("%1（%2件）").arg(group.heading).arg(group.lines.size());
        for (const std::string& line : group.lines) {
            if (listed == limit) break;
            out << qs(line);
            ++listed;
        }
    }
    if (listed < total) out << QStringLiteral("ほか%1件").arg(total - listed);
    return out;
}

const QString KEY_PROMPT_TITLE = QStringLiteral("APIキーの入力");
const QString PDF_PASSWORD_TITLE = QStringLiteral("PDF のパスワード");
const QString KEY_PROMPT_TEXT = QStringLiteral(
    "kelvora の API キーを入力してください。\n"
    "この PC（%APPDATA%）にだけ保存します。書類やキーを外部に置くことはありません。");

}  // namespace

Dialogs& MainWindow::dialogs() {
    static QtDialogs standard;
    return _dialogs ? *_dialogs : standard;
}

// ---- Client and key prompt ----

KelvoraClient* MainWindow::client() {
    if (_client) return _client.get();
    try {
        try {
            _client = std::make_shared<KelvoraClient>();
            return _client.get();
        } catch (const CredentialsNotFound&) {
            // No key anywhere: ask for one below.
        }
        const KeyPromptAnswer answer =
            dialogs().key_prompt(this, KEY_PROMPT_TITLE, KEY_PROMPT_TEXT);
        if (answer.read_locally) {
            choose_engine(ReadingEngine::local);
            return nullptr;
        }
        if (!answer.key) return nullptr;
        const QString key = answer.key->trimmed();
        if (key.isEmpty()) return nullptr;
        const std::filesystem::path saved = save_credentials_to_appdata(key.toStdString());
        status_label->setText(QStringLiteral("APIキーを保存しました（%1）").arg(native(saved)));
        _client = std::make_shared<KelvoraClient>();
        return _client.get();
    } catch (const std::exception& failure) {
        // An unreadable key file, no APPDATA, a failed write: the action stops, the program goes
        // on.
        dialogs().warning(this, QStringLiteral("APIキーを使えませんでした"), user_text(failure));
        return nullptr;
    }
}

// ---- Engine ----

ReadingEngine MainWindow::reading_engine() const { return engine_to_use(_engine); }

ReadingSession MainWindow::_session() const {
    ReadingSession session(*_folder, reading_engine());
    session.use_passwords(std::make_shared<const PdfPasswords>(_pdf_passwords));
    session.use_client(_client);
    session.use_local_engine(_local_engine);
    session.set_pace(_read_pace);
    session.set_recursive(subfolders_box->isChecked());
    return session;
}

void MainWindow::choose_engine(ReadingEngine engine) {
    _engine = engine;
    try {
        save_engine_choice(engine);
    } catch (const std::exception& failure) {
        dialogs().warning(
            this, QStringLiteral("読み取り方法を保存できませんでした"),
            QStringLiteral("この起動のあいだは選んだ方法で読み取ります: ") + user_text(failure));
    }
    _update_buttons();
    if (engine == ReadingEngine::service && _plan) {
        refresh_quota();
    } else {
        _quota.reset();  // the service's figures say nothing about a free read
        _show_plan();
    }
}

LocalEnginePool* MainWindow::local_engine() {
    if (_local_engine) return _local_engine.get();
    try {
        _local_engine = std::make_shared<LocalEnginePool>();
    } catch (const std::exception& failure) {
        dialogs().warning(this, QStringLiteral("このPCでの読み取りを始められませんでした"),
                          user_text(failure));
        return nullptr;
    }
    return _local_engine.get();
}

bool MainWindow::_engine_ready() {
    if (reading_engine() == ReadingEngine::service) {
        if (client()) return true;
        // The key prompt may have chosen this computer instead.
        if (reading_engine() != ReadingEngine::local) return false;
    }
    return local_engine() != nullptr;
}

// ---- Quota ----

void MainWindow::refresh_quota() {
    if (reading_engine() == ReadingEngine::local) return;  // nothing is paid: nothing to ask
    if (!client()) return;
    auto* worker = new QuotaWorker(_client);
    connect(worker, &QuotaWorker::finished, this, &MainWindow::_on_quota, Qt::QueuedConnection);
    connect(
        worker, &QuotaWorker::failed, this,
        [this](const QString& message) {
            status_label->setText(QStringLiteral("残量を取得できませんでした: ") + message);
        },
        Qt::QueuedConnection);
    _run_in_thread(worker);
}

void MainWindow::_on_quota(const Json& amount) {
    _quota = amount;
    _quota_current = true;
    _show_plan();
}

// ---- Folder choice ----

void MainWindow::choose_folder() {
    const QString chosen =
        dialogs().existing_directory(this, QStringLiteral("書類の入ったフォルダを選ぶ"));
    if (chosen.isEmpty()) return;
    _folder = to_path(chosen);
    if (!_plan_folder()) return;
    _remember_folder();
    _show_plan();
    refresh_quota();
    _update_buttons();
}

bool MainWindow::_plan_folder() {
    folder_label->setText(native(*_folder));
    try {
        _plan = _session().plan();
        if (_ask_pdf_passwords()) _plan = _session().plan();
    } catch (const std::exception& failure) {
        _plan.reset();
        _left_out_line.clear();  // that line counts another folder's files
        dialogs().warning(this, QStringLiteral("読めませんでした"), qs(failure.what()));
        return false;
    }
    return true;
}

// ---- Where the person left off ----

void MainWindow::_offer_last_folder() {
    const FolderChoice kept = load_folder_choice();
    {
        const QSignalBlocker quiet(subfolders_box);
        subfolders_box->setChecked(kept.read_subfolders);
    }
    recent_button->setEnabled(!kept.recent.empty());
    if (!kept.recent.empty())
        folder_label->setText(QStringLiteral("前回のフォルダ: %1（「最近のフォルダ」から開けます）")
                                  .arg(native(kept.recent.front())));
}

void MainWindow::_fill_recent_menu() {
    recent_menu->clear();
    const FolderChoice kept = load_folder_choice();  // folders gone since are left out
    for (const std::filesystem::path& folder : kept.recent) {
        QAction* action = recent_menu->addAction(native(folder));
        connect(action, &QAction::triggered, this, [this, folder] { open_recent_folder(folder); });
    }
    if (kept.recent.empty())
        recent_menu->addAction(QStringLiteral("（まだありません）"))->setEnabled(false);
}

void MainWindow::_remember_folder() {
    try {
        save_folder_choice(with_recent_folder(load_folder_choice(), *_folder));
        recent_button->setEnabled(true);
    } catch (const std::exception&) {
        // Only an offer for the next start: the folder is read all the same.
    }
}

void MainWindow::_on_subfolders_toggled(bool read_subfolders) {
    try {
        FolderChoice kept = load_folder_choice();
        kept.read_subfolders = read_subfolders;
        save_folder_choice(kept);
    } catch (const std::exception& failure) {
        dialogs().warning(
            this, QStringLiteral("設定を保存できませんでした"),
            QStringLiteral("この起動のあいだは選んだとおりに読み取ります: ") + user_text(failure));
    }
    if (!_folder || _read_stop) return;
    if (_plan_folder()) _show_plan();
    _update_buttons();
}

void MainWindow::open_recent_folder(const std::filesystem::path& folder) {
    if (_read_stop) return;  // a read is running
    _folder = folder;
    if (!_plan_folder()) return;
    _remember_folder();
    _show_plan();
    _update_buttons();
    // What the ledger keeps of the folder, with the review as it was: nothing is sent, no key
    // or quota is needed, and pages never read wait for the read button.
    ReadingSession session = _session();
    session.set_kept_only(true);
    auto* worker = new ReadWorker(std::move(session));
    _read_stop = worker->stop;
    read_button->setEnabled(false);
    choose_button->setEnabled(false);
    connect(worker, &ReadWorker::finished, this, &MainWindow::_on_kept_read_finished,
            Qt::QueuedConnection);
    connect(worker, &ReadWorker::failed, this, &MainWindow::_on_read_failed, Qt::QueuedConnection);
    _run_in_thread(worker);
}

void MainWindow::_on_kept_read_finished(const BatchResult& batch) {
    _end_read_controls();
    _update_buttons();
    if (batch.ledger_notice)
        dialogs().warning(this, QStringLiteral("台帳について"), qs(*batch.ledger_notice));
    if (_close_when_idle) {
        _close_if_idle();
        return;
    }
    load_sheet(sheet_of_read(batch));
}

bool MainWindow::_ask_pdf_passwords() {
    bool unlocked = false;
    for (const std::filesystem::path& file : _plan->locked) {
        const QString name = QString::fromStdString(valid_utf8(path_text(file.filename())));
        QString prompt = QStringLiteral("パスワード付きの PDF です: %1").arg(name);
        // A wrong password asks again; cancelling leaves the file out of this read.
        while (const std::optional<QString> typed =
                   dialogs().password_text(this, PDF_PASSWORD_TITLE, prompt)) {
            const std::string password = typed->toStdString();
            if (!password.empty() && pdf_password_opens(file, password)) {
                _pdf_passwords.remember(file, password);
                unlocked = true;
                break;
            }
            prompt = QStringLiteral(
                         "パスワードが違います。もう一度入力してください。\n"
                         "パスワード付きの PDF です: %1")
                         .arg(name);
        }
    }
    return unlocked;
}

void MainWindow::_show_plan() {
    if (!_plan) return;
    std::optional<std::string> ledger_notice;
    const QString line =
        _with_read_end_notice(qs(_session().plan_line(*_plan, _quota, &ledger_notice)));
    status_label->setText(line);
    _offer_left_out(line);
    if (ledger_notice) dialogs().warning(this, QStringLiteral("台帳について"), qs(*ledger_notice));
}

// ---- Files left out ----

void MainWindow::_offer_left_out(const QString& line) {
    const std::vector<LeftOutGroup> groups = {
        {QStringLiteral("開けないファイル"), unreadable_file_lines(*_plan)},
        {QStringLiteral("対象外のファイル"), skipped_file_lines(*_plan)},
    };
    if (groups[0].lines.empty() && groups[1].lines.empty()) {
        _left_out_line.clear();
        _left_out_list.clear();
        status_label->setToolTip(QString());
        status_label->unsetCursor();
        return;
    }
    _left_out_line = line;
    _left_out_list = QStringLiteral("次のファイルは読み取りません。\n\n") +
                     left_out_lines(groups, SIZE_MAX, true).join(QChar('\n'));
    QStringList tip = left_out_lines(groups, TOOLTIP_FILES, false);
    tip << QStringLiteral("（クリックすると一覧を開きます）");
    // Qt takes a tooltip that looks like markup for markup: made rich text here, with every
    // file name escaped, it is always shown as typed.
    status_label->setToolTip(Qt::convertFromPlainText(tip.join(QChar('\n')), Qt::WhiteSpaceNoWrap));
    status_label->setCursor(Qt::PointingHandCursor);
    if (!_left_out_clicks) {
        _left_out_clicks = new LeftOutClicks(this);
        status_label->installEventFilter(_left_out_clicks);
    }
}

bool MainWindow::_offers_left_out() const {
    return !_left_out_line.isEmpty() && status_label->text() == _left_out_line;
}

void MainWindow::show_left_out() {
    if (!_offers_left_out()) return;
    dialogs().information(this, LEFT_OUT_TITLE, _left_out_list);
}

// ---- Worker threads ----

void MainWindow::_run_in_thread(QObject* worker) {
    auto* thread = new QThread(this);
    thread->setObjectName(QLatin1String(worker->metaObject()->className()));
    worker->moveToThread(thread);

    const QMetaObject* meta = worker->metaObject();
    const QMetaMethod run = meta->method(meta->indexOfMethod("run()"));
    const QMetaMethod quit =
        QThread::staticMetaObject.method(QThread::staticMetaObject.indexOfSlot("quit()"));
    connect(thread, QMetaMethod::fromSignal(&QThread::started), worker, run);
    // quit() is thread-safe; calling it directly from the worker's thread ends the run's event
    // loop even while the window's thread waits for it (at destruction).
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() == QMetaMethod::Signal &&
            (method.name() == "finished" || method.name() == "failed")) {
            connect(worker, method, thread, quit, Qt::DirectConnection);
        }
    }
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(
        thread, &QThread::finished, this, [this, thread] { _forget_thread(thread); },
        Qt::QueuedConnection);

    _threads.emplace_back(thread, worker);
    thread->start();
}

void MainWindow::_forget_thread(QThread* thread) {
    // A pair whose thread object is already gone has finished as well.
    std::erase_if(_threads, [thread](const auto& pair) {
        return pair.first.isNull() || pair.first.data() == thread;
    });
    _close_if_idle();
}

// ---- Reading run ----

void MainWindow::start_read() {
    if (!_folder || !_plan) {
        dialogs().information(this, QStringLiteral("フォルダが選ばれていません"),
                              QStringLiteral("先にフォルダを選んでください"));
        return;
    }
    if (_plan->page_count() == 0) {
        dialogs().information(this, QStringLiteral("読み取れるファイルがありません"),
                              QStringLiteral("画像か PDF を入れてください"));
        return;
    }
    if (!_engine_ready()) return;
    const bool local = reading_engine() == ReadingEngine::local;

    progress->setRange(0, _plan->page_count());
    progress->setValue(0);
    progress->setFormat(QStringLiteral("%p%"));
    progress->show();
    _waiting = false;
    _progress_text = QStringLiteral("読み取り中… 0/%1").arg(_plan->page_count());
    choose_button->setEnabled(false);

    ReadingSession session = _session();
    session.set_reread_supplemented(_reread_next && !local);
    _reread_next = false;
    if (!local) {
        // An answer from before an earlier read, or none yet (pending, failed), does not say
        // what is free now: the read asks the service itself.
        const std::optional<long long> free_scans =
            _quota && _quota_current ? read_quota(*_quota).free_remaining : std::nullopt;
        _read_allowance_known = free_scans.has_value();
        _quota_current = false;
        session.set_spending(SpendingRule::ask_past_free(free_scans));
        _read_cost = session.cost(*_plan);
    }
    auto* worker = new ReadWorker(std::move(session));
    _read_stop = worker->stop;
    read_button->setText(STOP_TEXT);
    read_button->setEnabled(true);
    connect(worker, &ReadWorker::progress, this, &MainWindow::_on_progress, Qt::QueuedConnection);
    connect(
        worker, &ReadWorker::quotaRead, this,
        [this](const Json& amount) {
            _quota = amount;  // spent by this read as it goes: not current
            _read_allowance_known = true;
            _show_plan();
        },
        Qt::QueuedConnection);
    connect(worker, &ReadWorker::waiting, this, &MainWindow::_on_waiting, Qt::QueuedConnection);
    connect(worker, &ReadWorker::timeLeft, this, &MainWindow::_on_time_left, Qt::QueuedConnection);
    connect(worker, &ReadWorker::spendingQuestion, this, &MainWindow::_on_spending_question,
            Qt::QueuedConnection);
    connect(worker, &ReadWorker::finished, this, &MainWindow::_on_read_finished,
            Qt::QueuedConnection);
    connect(worker, &ReadWorker::failed, this, &MainWindow::_on_read_failed, Qt::QueuedConnection);
    _run_in_thread(worker);
}

void MainWindow::reread_local_fields() {
    if (!_sheet || !has_locally_read_cells(*_sheet) || _read_stop) return;
    _reread_next = true;
    start_read();
    _reread_next = false;  // also when the read did not start
}

void MainWindow::_on_read_button() {
    if (_read_stop) {
        stop_read();
    } else {
        start_read();
    }
}

void MainWindow::stop_read() {
    if (!_read_stop || _read_stop->stop_requested()) return;
    _read_stop->request_stop();
    read_button->setEnabled(false);
    status_label->setText(
        QStringLiteral("読み取りを中止しています。送信中のページの回答を待って保存します"));
}

void MainWindow::_on_progress(int done, int total, const QString& label) {
    progress->setValue(done);
    _progress_text = QStringLiteral("読み取り中… %1/%2\u3000%3").arg(done).arg(total).arg(label);
    // The stop message stays until the read has ended; a countdown until its wait has ended
    // (pages sent before the wait still finish during it).
    if (_read_stop && _read_stop->stop_requested()) return;
    if (_waiting) return;
    status_label->setText(_progress_text);
}

void MainWindow::_on_waiting(double seconds_left) {
    if (!_read_stop) return;  // the read has ended
    if (_read_stop->stop_requested()) {
        _waiting = false;  // the stop message stays
        return;
    }
    _waiting = seconds_left > 0.0;
    status_label->setText(_waiting ? qs(waiting_text(seconds_left)) : _progress_text);
}

void MainWindow::_on_time_left(double seconds) {
    if (!_read_stop) return;
    progress->setFormat(QStringLiteral("%p%\u3000") + qs(time_left_text(seconds)));
}

void MainWindow::_on_spending_question(const SpendingQuestion& question,
                                       const SpendingAnswer& answer) {
    bool yes = false;
    if (_read_stop && !_read_stop->stop_requested()) {
        QString text =
            (_read_allowance_known
                 ? QStringLiteral(
                       "無料枠の残り%1回を超えて送信しようとしています（この読み取りで送信済み%"
                       "2回）。\n"
                       "まだ終わっていない%"
                       "3ページのうち、台帳にないページは購入済みの残高から支払われます。")
                       .arg(question.limit)
                 : QStringLiteral("無料枠の残りがまだ分からないため、送信の前に確認します（この読み"
                                  "取りで送信済み%1回）。\n"
                                  "まだ終わっていない%"
                                  "2ページのうち、台帳にないページは購入済みの残高から支払われるこ"
                                  "とがあります。"))
                .arg(question.sent)
                .arg(question.pages_left);
        // The plan line's figures, so that the two never disagree.
        const QuotaFigures figures = _quota ? read_quota(*_quota) : QuotaFigures{};
        if (_read_cost && figures.known()) {
            text += QStringLiteral(
                        "\n読み取り前の見込み: このあと%1回消費します（無料枠の残り%2回"
                        "・購入済み残高%3回）。")
                        .arg(_read_cost->to_send)
                        .arg(qs(figures.free_text), qs(figures.balance_text));
            if (const long long short_by = requests_short(_read_cost->to_send, figures))
                text += QStringLiteral("無料枠と購入済み残高を合わせても%1回足りません。")
                            .arg(short_by);
        }
        text += QStringLiteral("\n読み取りを続けますか。「いいえ」を選ぶと、ここで中止します。");
        yes = dialogs().question(this, QStringLiteral("購入済みの残高を使います"), text);
        if (!yes) stop_read();
    }
    answer.promise->set_value(yes);
}

void MainWindow::_end_read_controls() {
    progress->hide();
    progress->setFormat(QStringLiteral("%p%"));
    _waiting = false;
    _read_stop.reset();
    read_button->setText(READ_TEXT);
    // While the window waits to close, no new read may start.
    read_button->setEnabled(!_close_when_idle);
    choose_button->setEnabled(!_close_when_idle);
}

void MainWindow::_on_read_failed(const QString& message) {
    _end_read_controls();
    _notice_read_end(ReadEnding::failed);
    dialogs().warning(this, QStringLiteral("読み取りに失敗しました"), message);
    _close_if_idle();
}

void MainWindow::_on_read_finished(const BatchResult& batch) {
    _end_read_controls();
    _notice_read_end(batch.stopped ? ReadEnding::stopped : ReadEnding::finished);
    if (batch.ledger_notice) {
        dialogs().warning(this, QStringLiteral("台帳について"), qs(*batch.ledger_notice));
    }
    // The window waits to close: every paid answer is in the ledger already, so nothing paid
    // for is lost by not loading the result, and no new read or quota query may start.
    if (_close_when_idle) return;
    load_sheet(sheet_of_read(batch));
    status_label->setText(_with_read_end_notice(status_label->text()));  // before the headline
    // In the notes, which stay: the status line gives way to the quota asked next.
    if (batch.stopped) {
        const QString stopped = QStringLiteral(
            "読み取りを中止しました（読み取っていないページは次の読み取りで送ります）");
        notes_label->setText(notes_label->text().isEmpty()
                                 ? stopped
                                 : stopped + QChar(0x3000) + notes_label->text());
    }
    refresh_quota();
}

void MainWindow::load_sheet(Sheet sheet) {
    // The queue and the editor point into the old sheet: drop them before that sheet goes.
    _queue.clear();
    _queue_index = 0;
    if (_editor && !_editor->save_unsaved())
        _earlier_unsaved.emplace_back(std::move(_sheet), std::move(_editor));
    _editor.reset();
    _sheet = std::make_shared<Sheet>(std::move(sheet));
    _open_review_store();
    if (_review_store) {
        try {
            _review_store->restore(*_sheet);
        } catch (const std::exception& failure) {
            dialogs().warning(
                this, QStringLiteral("確認の記録について"),
                QStringLiteral("前回までの確認を読み出せませんでした: ") + qs(failure.what()));
        }
    }
    _editor = std::make_unique<ReviewEditor>(*_sheet, _review_store.get());
    if (_review_store) _review_store->changed_elsewhere();  // the sheet has what is kept now
    if (!review_poll_timer->isActive()) review_poll_timer->start(REVIEW_POLL_MS);
    // Pages are keyed by row index: the old sheet's images and requests go with it.
    _page_producer->forget_all();
    _page_images.clear();
    _current_row = nullptr;
    _shown = ShownPage{};
    _waiting_row = nullptr;
    _fill_table();
    _show_sums();
    _rebuild_queue();
    _show_headline();
    _show_review_saving();  // changes of the sheet before may still be unsaved
    _update_buttons();
    if (!_sheet->rows.empty()) table->setCurrentCell(0, 1);
    _focus_shown_view();  // not the buttons a read disabled and enabled again
}

void MainWindow::_show_headline() {
    if (!_sheet) return;
    const QString headline =
        qs(_sheet->headline()) + QStringLiteral("（%1秒／API %2回）")
                                     .arg(QString::number(_sheet->elapsed_sec, 'f', 1))
                                     .arg(_sheet->consumed_pages);
    status_label->setText(headline);
    headline_keeper->set_headline(headline);
    QStringList notes;
    for (const std::string& line : _sheet->note_lines()) notes << qs(line);
    if (const std::string unknown = unknown_reasons_line(_sheet->unknown_reasons); !unknown.empty())
        notes << qs(unknown);
    notes_label->setText(notes.join(QChar(0x3000)));
}

// ---- Closing during a read ----

void MainWindow::closeEvent(QCloseEvent* event) {
    if (!_may_close_with_unsaved_review()) {
        event->ignore();
        return;
    }
    // A running thread must not be destroyed, and answers in flight are paid for: the window
    // stays open until the read has ended, stopped or not. A quota query is short and pays
    // nothing; the destructor waits for it.
    if (std::none_of(_threads.begin(), _threads.end(),
                     [](const auto& pair) { return is_read_thread(pair.first); })) {
        event->accept();
        return;
    }
    event->ignore();
    if (_read_stop && _read_stop->stop_requested()) {
        _close_when_idle = true;
        return;  // already stopping: it closes once the answers in flight are stored
    }
    const bool stop =
        dialogs().question(this, QStringLiteral("読み取り中です"),
                           QStringLiteral("読み取りを中止して閉じますか。\n"
                                          "「はい」: 送信中のページの回答を保存してから閉じます。\n"
                                          "「いいえ」: 読み取りを続け、終わりしだい閉じます。"));
    _close_when_idle = true;
    read_button->setEnabled(false);
    choose_button->setEnabled(false);
    if (stop) {
        stop_read();
        status_label->setText(
            QStringLiteral("読み取りを中止しています。送信中のページの回答を保存して閉じます"));
    } else {
        status_label->setText(
            QStringLiteral("読み取りの終了を待っています。終わりしだい結果を保存して閉じます"));
    }
}

void MainWindow::_close_if_idle() {
    // A box still open belongs to a handler that calls again once it is dismissed.
    if (!_close_when_idle || QApplication::activeModalWidget()) return;
    if (std::any_of(_threads.begin(), _threads.end(),
                    [](const auto& pair) { return is_read_thread(pair.first); })) {
        return;
    }
    close();
}

}  // namespace tavilo
