// The window never shows the service key: after a folder choice, a quota query, a read and an
// export, against a service that answers and one that rejects the key, no text of any widget,
// no dialog and no file written holds it.
#include <QAbstractButton>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTabWidget>
#include <QTableWidget>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/review/sheet.h"
#include "desk_support.h"
#include "ui/main_window.h"

using namespace tavilo;
using desk::qpath;
using desk::wait_until;
using testsupport::EnvGuard;

namespace {

const auto* const qt_environment = ::testing::AddGlobalTestEnvironment(new desk::QtEnvironment);

const QString KEY = QStringLiteral("sk-SECRET-4242-do-not-leak");
// A shortened or partly masked copy is a leak too.
const QStringList KEY_PIECES = {KEY, QStringLiteral("SECRET-4242"), QStringLiteral("do-not-leak")};

bool has_key(const QString& text) {
    for (const QString& piece : KEY_PIECES)
        if (text.contains(piece)) return true;
    return false;
}

// Every text the window holds, each named by where it was found.
std::vector<std::pair<QString, QString>> window_texts(const QWidget& window) {
    std::vector<std::pair<QString, QString>> texts{{"window title", window.windowTitle()}};
    for (const QWidget* widget : window.findChildren<QWidget*>()) {
        const QString where = widget->objectName().isEmpty()
                                  ? QString::fromUtf8(widget->metaObject()->className())
                                  : widget->objectName();
        texts.emplace_back(where + " tool tip", widget->toolTip());
        texts.emplace_back(where + " status tip", widget->statusTip());
        if (const auto* label = qobject_cast<const QLabel*>(widget))
            texts.emplace_back(where, label->text());
        if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
            texts.emplace_back(where, button->text());
        if (const auto* edit = qobject_cast<const QLineEdit*>(widget))
            texts.emplace_back(where, edit->text());
        if (const auto* bar = qobject_cast<const QProgressBar*>(widget))
            texts.emplace_back(where, bar->text());
        if (const auto* tabs = qobject_cast<const QTabWidget*>(widget)) {
            for (int i = 0; i < tabs->count(); ++i) texts.emplace_back(where, tabs->tabText(i));
        }
        if (const auto* table = qobject_cast<const QTableWidget*>(widget)) {
            for (int column = 0; column < table->columnCount(); ++column) {
                if (const QTableWidgetItem* header = table->horizontalHeaderItem(column))
                    texts.emplace_back(where + " header", header->text());
            }
            for (int row = 0; row < table->rowCount(); ++row) {
                for (int column = 0; column < table->columnCount(); ++column) {
                    if (const QTableWidgetItem* item = table->item(row, column)) {
                        texts.emplace_back(where + " cell", item->text());
                        texts.emplace_back(where + " cell tip", item->toolTip());
                    }
                }
            }
        }
    }
    return texts;
}

std::vector<std::string> files_with_key(const std::filesystem::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        if (has_key(QString::fromUtf8(testsupport::read_file(entry.path()))))
            found.push_back(entry.path().string());
    }
    return found;
}

struct SecretCase {
    const char* name;
    bool service_rejects;  // every request answered 401 with an error that echoes nothing
};

class WindowSecrets : public desk::DeskTest, public ::testing::WithParamInterface<SecretCase> {};

TEST_P(WindowSecrets, NoTextShowsTheKey) {
    EnvGuard key("KELVORA_API_KEY", KEY.toStdString());
    if (GetParam().service_rejects) {
        service.script([](const tavilo::testkit::ReceivedRequest&) {
            return std::optional(tavilo::testkit::CannedResponse::json(
                401, R"({"error": {"message": "APIキーが正しくありません", )"
                     R"("code": "unauthorized", "requestId": "req-401"}})"));
        });
    }
    const auto folder = work.path() / "請求書";
    std::filesystem::create_directories(folder);
    for (int i = 1; i <= 3; ++i)
        desk::write_page_png(folder / ("page" + std::to_string(i) + ".png"), i);
    const auto csv = work.path() / "out.csv";
    {
        MainWindow window;
        window._dialogs = &dialogs;
        dialogs.folders.push_back(qpath(folder));
        window.choose_folder();
        ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
        // Without a quota answer the person is asked before the first request.
        if (GetParam().service_rejects) dialogs.answers.push_back(true);
        window.start_read();
        ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
        ASSERT_TRUE(window._sheet);
        EXPECT_EQ(window._sheet->rows.size(), 3u);
        dialogs.answers.push_back(true);  // export with unchecked cells left
        dialogs.save_paths.push_back(qpath(csv));
        window.export_csv();
        ASSERT_TRUE(std::filesystem::exists(csv));

        std::vector<std::pair<QString, QString>> texts = window_texts(window);
        window.tabs->setCurrentIndex(1);  // the confirmation queue shows its first item
        for (auto& text : window_texts(window)) texts.push_back(std::move(text));
        int labels = 0;
        for (const auto& [where, text] : texts) {
            EXPECT_FALSE(has_key(text)) << where.toStdString() << ": " << text.toStdString();
            labels += !text.isEmpty();
        }
        EXPECT_GT(labels, 20);  // the window was filled, so the search means something
        EXPECT_FALSE(window.status_label->text().isEmpty());
    }
    for (const desk::DialogCall& call : dialogs.calls) {
        EXPECT_FALSE(has_key(call.title + call.text))
            << call.kind << ": " << call.text.toStdString();
    }
    EXPECT_EQ(files_with_key(work.path()), std::vector<std::string>{});
    EXPECT_EQ(files_with_key(appdata.path()), std::vector<std::string>{});
    EXPECT_EQ(files_with_key(home.path()), std::vector<std::string>{});
    EXPECT_GT(service.request_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowSecrets,
                         ::testing::Values(SecretCase{"service_answers", false},
                                           SecretCase{"service_rejects", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
