// The shared database's settings in the real window, against a real throw-away PostgreSQL
// server: the server set in the dialog and kept owner-only, strings refused with saving's own
// reason, connection checks that reach a server or a closed port, this computer's ledger moved
// on a worker, the review and the next read on the server once the settings are saved, and the
// environment variable that decides over them.
#include <sys/stat.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QThread>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/platform/folders.h"
#include "core/reading/database_setup.h"
#include "core/reading/ledger.h"
#include "core/reading/store_location.h"
#include "core/review/saved_review.h"
#include "core/review/sheet.h"
#include "desk_support.h"
#include "held_write.h"
#include "testkit/closed_port.h"
#include "testkit/pg_server.h"
#include "ui/database_settings_dialog.h"
#include "ui/main_window.h"

using namespace tavilo;
using desk::qpath;
using desk::wait_until;
namespace fs = std::filesystem;

namespace {

const auto* const qt_environment = ::testing::AddGlobalTestEnvironment(new desk::QtEnvironment);

constexpr int PAGES = 2;

QString qs(const std::string& text) { return QString::fromStdString(text); }

class DatabaseSettingsWindow : public desk::DeskTest {
  protected:
    void SetUp() override {
        DeskTest::SetUp();
        database_env.emplace(DATABASE_ENV, std::nullopt);
        std::string name = "ui_";
        for (char c : std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()))
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        server = testkit::shared_pg_server().new_database(name.substr(0, 60));
        server_name = "127.0.0.1:" + std::to_string(testkit::shared_pg_server().port()) + "/" +
                      name.substr(0, 60);
        fs::create_directories(folder);
        for (int page = 0; page < PAGES; ++page)
            desk::write_page_png(folder / ("p" + std::to_string(page + 1) + ".png"), page);
        window.show();
    }
    void TearDown() override {
        DeskTest::TearDown();
        database_env.reset();
    }

    // Opens the dialog from its button and works it with `fill`.
    void open_dialog(std::function<bool(DatabaseSettingsDialog&)> fill) {
        dialogs.database_fills.push_back(std::move(fill));
        window.database_button->click();
        EXPECT_TRUE(dialogs.database_fills.empty());
    }

    // Presses the check and waits for its outcome.
    static QString check(DatabaseSettingsDialog& dialog) {
        dialog.check_button->click();
        EXPECT_TRUE(wait_until([&] { return !dialog.busy(); }));
        return dialog.check_label->text();
    }

    void read_folder() {
        dialogs.folders.push_back(qpath(folder));
        window.choose_folder();
        const std::shared_ptr<Sheet> before = window._sheet;
        window.read_button->click();
        ASSERT_TRUE(wait_until([&] { return window._sheet != before && window._threads.empty(); }));
        ASSERT_EQ(window._sheet->rows.size(), static_cast<std::size_t>(PAGES));
    }

    int column_of(const std::string& field) const {
        const auto& names = window._table_fields;
        const auto found = std::find(names.begin(), names.end(), field);
        return found == names.end() ? -1 : static_cast<int>(found - names.begin()) + 1;
    }
    void type_in_table(int row, const std::string& field, const QString& text) {
        window.tabs->setCurrentIndex(0);
        window.table->item(row, column_of(field))->setText(text);
    }

    std::optional<testsupport::EnvGuard> database_env;
    std::string server;       // the connection string of this test's database
    std::string server_name;  // as messages name it
    const fs::path folder = work.path() / "請求書";
};

TEST_F(DatabaseSettingsWindow, TheServerSetIsCheckedSavedOwnerOnlyAndShownNextTime) {
    open_dialog([&](DatabaseSettingsDialog& dialog) {
        EXPECT_EQ(dialog.in_use_label->text(), qs(store_in_use_text(StoreLocation::embedded())));
        EXPECT_TRUE(dialog.environment_label->isHidden());
        EXPECT_FALSE(dialog.server_edit->isReadOnly());
        EXPECT_TRUE(dialog.name_edit->placeholderText().contains(qs(account_name())))
            << dialog.name_edit->placeholderText().toStdString();
        EXPECT_FALSE(dialog.move_button->isEnabled()) << "nothing typed to move to";
        dialog.server_edit->setText(qs(" " + server + " "));
        dialog.name_edit->setText(QStringLiteral("佐藤"));
        EXPECT_EQ(check(dialog),
                  qs("共有データベース " + server_name +
                     " に接続できました（表はまだありません。最初に使うときに作ります）"));
        dialog.show();
        desk::screenshot(dialog, "database_settings.png");
        return true;
    });
    EXPECT_EQ(window.status_label->text(),
              qs(settings_saved_text(StoreLocation::on_server(server), 0, 0)));
    EXPECT_TRUE(window.status_label->text().contains(qs(server_name)));
    struct stat status {};
    ASSERT_EQ(::stat(default_database_settings_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const DatabaseSettings kept = load_database_settings();
    EXPECT_EQ(kept.server, server);
    EXPECT_EQ(kept.reviewer_name, "佐藤");
    EXPECT_EQ(chosen_store().server, server);

    open_dialog([&](DatabaseSettingsDialog& dialog) {
        EXPECT_EQ(dialog.server_edit->text(), qs(server));
        EXPECT_EQ(dialog.name_edit->text(), QStringLiteral("佐藤"));
        EXPECT_EQ(dialog.in_use_label->text(),
                  qs(store_in_use_text(StoreLocation::on_server(server))));
        return false;
    });
    EXPECT_TRUE(dialogs.of_kind("warning").empty());
}

TEST_F(DatabaseSettingsWindow, AStringThatCannotBeSavedIsRefusedInSavingsWordsAndNothingWritten) {
    struct Case {
        const char* name;
        std::string server;
    };
    const Case cases[] = {
        {"password", "postgresql://tavilo:s3cret@127.0.0.1:5432/office"},
        {"password keyword", "host=127.0.0.1 user=tavilo password=s3cret dbname=office"},
        {"another computer without verified TLS", "host=db.office.example sslmode=require"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::string reason;
        try {
            save_database_settings({row.server, ""}, work.path() / "probe.json");
            ADD_FAILURE() << "saving took it";
        } catch (const DatabaseError& refused) {
            reason = refused.what();
        }
        const std::size_t refusals = dialogs.of_kind("database refused").size();
        const QString status_before = window.status_label->text();
        open_dialog([&](DatabaseSettingsDialog& dialog) {
            dialog.server_edit->setText(qs(row.server));
            EXPECT_EQ(check(dialog), qs(reason));
            return true;
        });
        const auto refused = dialogs.of_kind("database refused");
        ASSERT_EQ(refused.size(), refusals + 1);
        EXPECT_EQ(refused.back().text, qs(reason));
        EXPECT_FALSE(refused.back().text.contains(QStringLiteral("s3cret")));
        EXPECT_FALSE(fs::exists(default_database_settings_path()));
        EXPECT_EQ(window.status_label->text(), status_before);
    }
    EXPECT_NE(dialogs.of_kind("database refused")[0].text.indexOf(QStringLiteral("pgpass")), -1);
}

TEST_F(DatabaseSettingsWindow, ACheckOnAClosedPortTellsTheFailureNamingTheServerOnly) {
    const testkit::ClosedPort closed;
    const std::string port = std::to_string(closed.port());
    open_dialog([&](DatabaseSettingsDialog& dialog) {
        dialog.server_edit->setText(
            qs("host=127.0.0.1 port=" + port + " user=tavilo dbname=office"));
        const QString told = check(dialog);
        EXPECT_TRUE(told.startsWith(
            qs("共有データベース 127.0.0.1:" + port + "/office に接続できませんでした: ")))
            << told.toStdString();
        EXPECT_FALSE(told.contains(QStringLiteral("user=")));
        // Typing another string drops the outcome: it told of the string before.
        dialog.server_edit->setText(qs(server));
        EXPECT_TRUE(dialog.check_label->text().isEmpty());
        return false;
    });
    EXPECT_FALSE(fs::exists(default_database_settings_path()));
}

TEST_F(DatabaseSettingsWindow, TheLedgerMovesOnAWorkerAndTheCountsAreShown) {
    const auto answer = [](int n) {
        return parse_json(R"({"data": {"values": {"total_amount": )" + std::to_string(n) + "}}}");
    };
    {
        Ledger computer(StoreLocation::embedded());
        for (int n = 0; n < 3; ++n) computer.put("key" + std::to_string(n), answer(n), "p.png");
        Ledger office(StoreLocation::on_server(server));
        office.put("key0", answer(0), "p.png");  // another computer sent this page already
    }
    open_dialog([&](DatabaseSettingsDialog& dialog) {
        dialog.show();
        // Typed, not saved yet: the person may move first and save after.
        dialog.server_edit->setText(qs(server));
        EXPECT_EQ(dialog.move_label->text(),
                  qs("取り込み先: 共有データベース " + server_name + "（まだ保存していません）"));
        EXPECT_TRUE(dialog.move_button->isEnabled());
        dialog.move_button->click();
        // The window holds the move's thread, which is not this one.
        EXPECT_EQ(window._threads.size(), 1u);
        if (!window._threads.empty()) {
            const QThread* thread = window._threads.front().first.data();
            EXPECT_NE(thread, nullptr);
            EXPECT_NE(thread, QThread::currentThread());
            if (thread) {
                EXPECT_EQ(thread->objectName(), QStringLiteral("tavilo::LedgerMoveWorker"));
            }
        }
        EXPECT_EQ(dialog.move_label->text(), QStringLiteral("この PC の台帳を取り込んでいます…"));
        EXPECT_FALSE(dialog.ok_button->isEnabled());
        dialog.reject();
        EXPECT_TRUE(dialog.isVisible()) << "closed while the move runs";
        EXPECT_TRUE(wait_until([&] { return !dialog.busy(); }));
        EXPECT_EQ(
            dialog.move_label->text(),
            qs("この PC の台帳（3件）から 2件を共有データベース " + server_name +
               " に取り込みました\nこの PC のページの対応表（0件）から 0件を共有データベース " +
               server_name +
               " に取り込みました\nこの PC の確認の記録（0件）から 0件を共有データベース " +
               server_name +
               " に取り込みました\nこの PC の確認と訂正の履歴（0件）から 0件を共有データベース " +
               server_name + " に取り込みました"));
        EXPECT_TRUE(dialog.ok_button->isEnabled());
        // A string that could not be saved, or none: nowhere to move to.
        dialog.server_edit->setText(QStringLiteral("host=127.0.0.1 password=secret dbname=other"));
        EXPECT_FALSE(dialog.move_button->isEnabled());
        dialog.server_edit->clear();
        EXPECT_FALSE(dialog.move_button->isEnabled());
        return false;
    });
    EXPECT_EQ(Ledger(StoreLocation::on_server(server)).size(), 3u);
    EXPECT_TRUE(wait_until([&] { return window._threads.empty(); }));
}

// The review the window holds moves with the settings: a change the embedded database could
// not take yet goes to the server, the sheet shows what the server holds, a correction made
// afterwards lands there under the name set, and the next read keeps its answers there.
TEST_F(DatabaseSettingsWindow, AfterSavingTheReviewAndTheNextReadAreOnTheServer) {
    ASSERT_NO_FATAL_FAILURE(read_folder());
    ASSERT_TRUE(window._review_store);
    EXPECT_FALSE(window._review_store->location().shared());
    type_in_table(0, "subject", QStringLiteral("この PC の訂正"));  // kept on this computer
    ASSERT_EQ(window._unsaved_review_count(), 0);
    testsupport::HeldWrite holder(ledger_file());
    ASSERT_TRUE(holder.held()) << "build the program crash_writer first";
    type_in_table(1, "subject", QStringLiteral("保存待ちの訂正"));
    ASSERT_EQ(window._unsaved_review_count(), 1);

    open_dialog([&](DatabaseSettingsDialog& dialog) {
        dialog.server_edit->setText(qs(server));
        dialog.name_edit->setText(QStringLiteral("佐藤"));
        return true;
    });
    ASSERT_TRUE(window._review_store);
    EXPECT_EQ(window._review_store->location(), StoreLocation::on_server(server));
    EXPECT_EQ(window._unsaved_review_count(), 0);
    EXPECT_FALSE(window.review_retry_timer->isActive());
    EXPECT_EQ(window.status_label->text(),
              qs(settings_saved_text(StoreLocation::on_server(server), 1, 1)));
    // The server holds nothing of the first row: the sheet shows the value as read again, and
    // this computer's database keeps the correction.
    const Cell& first = *window._sheet->rows[0].cell("subject");
    EXPECT_FALSE(first.edited());
    EXPECT_EQ(window.table->item(0, column_of("subject"))->text().toStdString(), first.display());
    holder.release();
    {
        Sheet copy = *window._sheet;
        EXPECT_EQ(ReviewStore(StoreLocation::embedded()).restore(copy), 1);
        EXPECT_EQ(copy.rows[0].cell("subject")->display(), "この PC の訂正");
    }

    type_in_table(0, "subject", QStringLiteral("共有の訂正"));
    EXPECT_EQ(window._unsaved_review_count(), 0);
    const std::vector<HistoryEntry> history =
        ReviewStore(StoreLocation::on_server(server)).history();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].after.edited_value, "保存待ちの訂正");
    EXPECT_EQ(history[1].after.edited_value, "共有の訂正");
    EXPECT_EQ(history[1].who, "佐藤");
    EXPECT_EQ(history[1].page_key, window._sheet->rows[0].page_key);

    // The next read: the server's ledger has none of the pages yet, so they are sent once more
    // and their answers kept there.
    const std::size_t sent = requests_to("/ocr/fields");
    ASSERT_NO_FATAL_FAILURE(read_folder());
    EXPECT_EQ(requests_to("/ocr/fields"), sent + PAGES);
    EXPECT_EQ(Ledger(StoreLocation::on_server(server)).size(), static_cast<std::size_t>(PAGES));
    EXPECT_EQ(window._sheet->rows[0].cell("subject")->display(), "共有の訂正");
    EXPECT_TRUE(dialogs.of_kind("warning").empty());
}

TEST_F(DatabaseSettingsWindow, WhileTheVariableIsSetTheDialogSaysItWinsAndKeepsTheFilesServer) {
    const std::string from_file = "host=127.0.0.1 port=5433 dbname=from_file";
    save_database_settings({from_file, ""});
    database_env.emplace(DATABASE_ENV, server);
    open_dialog([&](DatabaseSettingsDialog& dialog) {
        EXPECT_FALSE(dialog.environment_label->isHidden());
        const QString says = dialog.environment_label->text();
        EXPECT_TRUE(says.startsWith(
            QStringLiteral("環境変数 TAVILO_DATABASE が 共有データベース ") + qs(server_name)))
            << says.toStdString();
        EXPECT_FALSE(says.contains(QStringLiteral("user=")));
        EXPECT_TRUE(dialog.server_edit->isReadOnly());
        EXPECT_EQ(dialog.server_edit->text(), qs(from_file));
        EXPECT_EQ(dialog.in_use_label->text(),
                  qs(store_in_use_text(StoreLocation::on_server(server))));
        // The check and the move are the server in use.
        EXPECT_TRUE(
            check(dialog).startsWith(qs("共有データベース " + server_name + " に接続できました")));
        EXPECT_TRUE(dialog.move_button->isEnabled());
        EXPECT_TRUE(
            dialog.move_label->text().endsWith(QStringLiteral("（環境変数 TAVILO_DATABASE）")));
        dialog.name_edit->setText(QStringLiteral("鈴木"));
        return true;
    });
    const DatabaseSettings kept = load_database_settings();
    EXPECT_EQ(kept.server, from_file);
    EXPECT_EQ(kept.reviewer_name, "鈴木");
    EXPECT_EQ(window.status_label->text(),
              qs(settings_saved_text(StoreLocation::on_server(server), 0, 0)));
}

}  // namespace
