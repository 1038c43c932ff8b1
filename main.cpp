// Entry point: the normal start, or the hidden self-test that proves a packaged build can
// build its window and reach the service.
#include <QApplication>
#include <QTabWidget>
#include <QTableWidget>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <typeinfo>

#include "core/base/json.h"
#include "core/local/local_engine.h"
#include "core/platform/folders.h"
#include "core/platform/type_name.h"
#include "core/service/config.h"
#include "core/service/kelvora.h"
#include "ui/main_window.h"
#include "ui/qt_japanese.h"

namespace {

#ifdef _WIN32
constexpr const char* TEXT_LINE_END = "\r\n";
#else
constexpr const char* TEXT_LINE_END = "\n";
#endif

// The failure's type name without namespaces, e.g. "KelvoraError" or "filesystem_error".
std::string kind_name(const std::exception& error) {
    return tavilo::short_type_name(typeid(error));
}

// A count of the quota answer as received: integers in plain decimal.
std::string count_text(const tavilo::Json& value) {
    if (value.is_null()) return "不明";
    if (value.is_integer()) return value.integer_text();
    if (value.is_string()) return value.as_string();
    return tavilo::write_json_compact(value);
}

}  // namespace

// The second report line: whether the service answers the free quota query.
std::string _check_network() {
    try {
        tavilo::KelvoraClient client;  // key lookup only: the self-test never prompts
        tavilo::Json amount = client.get_amount();
        const tavilo::Json& free = amount["free"];
        return "通信の確認: OK（無料枠 残り" + count_text(free["remaining"]) + "回 / 残高" +
               count_text(amount["balance"]) + "回・スキャンは消費していない）";
    } catch (const tavilo::CredentialsNotFound&) {
        return "通信の確認: 省略（APIキーが設定されていない環境）";
    } catch (const std::exception& error) {
        return "通信の確認: ★失敗（" + kind_name(error) + ": " + error.what() + "）";
    }
}

// The third report line: which engine reads, and for this computer's whether it can start.
std::string _check_engine(tavilo::ReadingEngine engine) {
    if (engine == tavilo::ReadingEngine::service) return "読み取り方法: 読み取りサービス";
    try {
        const tavilo::LocalEnginePool pool({}, 1);
        return "読み取り方法: このPC（" + pool.signature() + "）";
    } catch (const std::exception& error) {
        return "読み取り方法: このPC ★使えません（" + std::string(error.what()) + "）";
    }
}

// Standard output when there is one, and the report file; failures of either are ignored.
void _report(const std::string& message) {
    if (std::FILE* out = stdout) {
        std::fwrite(message.data(), 1, message.size(), out);
        std::fputc('\n', out);
        std::fflush(out);
    }
    const std::filesystem::path folder = tavilo::temporary_folder();
    std::string text;
    for (char c : message) {
        if (c == '\n')
            text += TEXT_LINE_END;
        else
            text += c;
    }
    std::ofstream file(folder / "kelvora_demo_selftest.txt", std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
}

int selftest() {
    static int argc = 0;
    static char* argv[] = {nullptr};
    tavilo::use_japanese_locale();
    QApplication app(argc, argv);  // no arguments, no application name
    tavilo::install_qt_japanese(app);
    tavilo::MainWindow window;
    window.show();
    QApplication::processEvents();
    std::string first = std::string("selftest OK / Qt ") + qVersion() + " / タブ " +
                        std::to_string(window.tabs->count()) + "枚 / 列 " +
                        std::to_string(window.table->columnCount()) +
                        " / frozen=" + (TAVILO_PACKAGED ? "True" : "False");
    _report(first + "\n" + _check_network() + "\n" + _check_engine(window.reading_engine()));
    return 0;
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--selftest") == 0) return selftest();

    tavilo::use_japanese_locale();
    QApplication app(argc, argv);
    tavilo::install_qt_japanese(app);
    QApplication::setApplicationName("Tavilo");
    tavilo::MainWindow window;
    window.show();
    return QApplication::exec();
}
