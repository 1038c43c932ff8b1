// tavilo-read: the window's reading road on the command line, for people who automate.
// Plans the folder, reads every page through the service with the invoice fields (same
// options and ledger as the window), builds the review sheet and writes it in the chosen
// export format (the tool's own CSV unless --format says otherwise).
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/utf8.h"
#include "core/export/export_settings.h"
#include "core/export/exporter.h"
#include "core/export/formats.h"
#include "core/export/history_csv.h"
#include "core/intake/pages.h"
#include "core/intake/pdf_passwords.h"
#include "core/local/local_engine.h"
#include "core/platform/console.h"
#include "core/platform/stop_signals.h"
#include "core/reading/batch.h"
#include "core/reading/engine_choice.h"
#include "core/reading/ledger.h"
#include "core/reading/ledger_files.h"
#include "core/reading/left_out.h"
#include "core/reading/plan_line.h"
#include "core/register/issuer_register.h"
#include "core/review/saved_review.h"
#include "core/review/sheet.h"
#include "core/review/store_move.h"
#include "core/review/sums.h"
#include "core/service/config.h"
#include "core/service/fields.h"
#include "core/service/kelvora.h"
#include "core/session/reading_session.h"

namespace fs = std::filesystem;
using namespace tavilo;

namespace {

constexpr int EXIT_WRITTEN = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_BAD_ARGUMENTS = 2;

constexpr std::string_view USAGE =
    "使い方: tavilo-read フォルダ [--output ファイル.csv] [--plan] [--max-scans 回数]\n"
    "                    [--pdf-password-file ファイル] [--engine local|service]\n"
    "                    [--format 形式] [--recursive] [--reread-local-fields]\n"
    "        tavilo-read --export-ledger ファイル.json\n"
    "        tavilo-read --export-history ファイル.csv\n"
    "        tavilo-read --import-register ファイル…\n"
    "        tavilo-read --import-ledger\n";

// The help up to --format, whose formats are listed from the format table (help_text).
constexpr std::string_view HELP_HEAD =
    "\n"
    "フォルダの中の請求書（画像ファイルと PDF）を1ページずつ読み取りサービスに送り、\n"
    "日付・取引先・件名・金額・税額を読み取って CSV ファイルに書き出します。\n"
    "読み取りの内容は画面版の「② まとめて読み取り」と同じです。前に送ったことのある\n"
    "ページは保存済みの結果を使い、もう一度送ることはありません（課金されません）。\n"
    "画面版で直したり確認したりした項目は、その内容で書き出します。\n"
    "\n"
    "  フォルダ                読み取るフォルダ（サブフォルダは --recursive のときだけ）\n"
    "  --recursive             サブフォルダの中のファイルも読み取ります。ページは\n"
    "                          「2026-11/請求書.pdf（1/2ページ）」のようにフォルダからの\n"
    "                          パスで示します\n"
    "  --output ファイル.csv   書き出す CSV のパス（省略時はフォルダの中の\n"
    "                          「{フォルダ名}_読み取り結果.csv」）\n"
    "  --format 形式           書き出す形式（省略時は tavilo）。--output を省略したときの\n"
    "                          ファイル名も形式ごとに決まります\n";

constexpr std::string_view HELP_FORMATS_NOTE =
    "                          会計ソフトの形式は1ページを1行の仕訳にします。勘定科目と\n"
    "                          税区分は画面版と同じ書き出しの設定（export_settings.json）\n"
    "                          を使います\n";

constexpr std::string_view HELP_TAIL =
    "  --reread-local-fields   前に読み取ったページに後から加わった項目（登録番号・税率\n"
    "                          ごとの金額）は、この PC で無料で読み取っています。それらの\n"
    "                          ページを読み取りサービスで読み直します（1ページ1回の課金。\n"
    "                          --max-scans で上限を決められます）\n"
    "  --plan                  ページ数と残りの回数、読み取らないファイルを表示する\n"
    "                          だけで、読み取りません\n"
    "  --max-scans 回数        送信（課金）をこの回数までにします。超えそうになったら\n"
    "                          そこで止め、残りのページは読み取りません\n"
    "  --pdf-password-file ファイル\n"
    "                          パスワード付きの PDF のパスワードを、1行に1つ\n"
    "                          「ファイル名<タブ>パスワード」の形で書いたファイル\n"
    "                          （UTF-8）。パスワードはどこにも書き出しません\n"
    "  --engine local|service  local: このPCの中で読み取ります（無料。何も送りません）\n"
    "                          service: 読み取りサービスに送ります（1ページ1回の課金）\n"
    "                          省略時は画面版で選んだ方法。選んでいなければ、API キーが\n"
    "                          見つかれば service、なければ local\n"
    "                          どちらで読むかは最初の行に出します\n"
    "  --export-ledger ファイル.json\n"
    "                          これまでに受け取った回答の台帳すべてを、以前の\n"
    "                          sent_pages.json と同じ形で書き出します\n"
    "  --export-history ファイル.csv\n"
    "                          確認と訂正の履歴（どのページのどの項目を、いつ、誰が、\n"
    "                          何から何に変えたか）を CSV で書き出します\n"
    "  --import-register ファイル…\n"
    "                          公表サイトからダウンロードした登録番号データ（全件・差分の\n"
    "                          zip か CSV）を取り込みます。差分は日付の順に当てます\n"
    "  --import-ledger         この PC の台帳の回答、ページの対応表、確認の記録とその履歴を、\n"
    "                          設定した共有データベースに取り込みます\n"
    "                          （共有データベースにすでにあるものはそのまま残します）\n"
    "  --help                  この説明を表示します\n"
    "\n"
    "Ctrl+C（または SIGTERM）で中止できます。新しい送信は始めず、送信中のページの回答を\n"
    "保存してから、読み取ったところまでの CSV を書き出します。読み取っていないページは\n"
    "次の実行で送ります。\n"
    "\n"
    "API キーは環境変数 KELVORA_API_KEY か、キーファイル（%APPDATA%\\KelvoraDemo\\kelvora.env\n"
    "または ~/secrets/kelvora.env）から読みます。キーの入力を求めることはありません。\n"
    "\n"
    "進み具合と、開けないファイルの名前とその理由は標準エラーに、結果の要約は標準出力に\n"
    "出します。\n"
    "終了コード: 0 CSV を書き出した／1 読み取りか書き出しに失敗した、または中止した\n"
    "（読み取ったところまでの CSV は書き出します）／2 引数の誤り\n";

// The whole --help text: each format by its name and what it is, as the format table says.
std::string help_text() {
    std::string text(HELP_HEAD);
    for (const ExportFormat& format : export_formats()) {
        std::string name(format.name);
        name.resize(std::max<std::size_t>(name.size() + 2, 14), ' ');
        text += std::string(28, ' ') + name + std::string(format.display_name) + "\n";
    }
    return text + std::string(HELP_FORMATS_NOTE) + std::string(HELP_TAIL);
}

// Text from outside (answers, file names, library messages) as it may reach a terminal: every
// control character but the line break, and every C1 control, becomes U+FFFD, so no escape
// sequence can move the cursor, retitle the window or hide what follows.
std::string terminal_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if ((c < 0x20 && c != '\n') || c == 0x7F || c1) {
            out += "\uFFFD";
            if (c1) ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

struct Arguments {
    fs::path folder;
    std::optional<fs::path> output;
    bool plan_only = false;
    bool recursive = false;
    bool reread_local_fields = false;
    bool help = false;
    std::optional<long long> max_scans;
    std::optional<fs::path> export_ledger;
    std::optional<fs::path> export_history;
    std::vector<fs::path> import_register;  // --import-register's files
    bool import_ledger = false;
    std::optional<fs::path> pdf_password_file;
    std::optional<ReadingEngine> engine;
    const ExportFormat* format = nullptr;  // none given: the tool's own CSV
};

// A whole number of at least 0, or none.
std::optional<long long> count_from(std::string_view text) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

// "--name" followed by its value, or "--name=value".
bool is_option(std::string_view arg, std::string_view name) {
    return arg == name || (arg.starts_with(name) && arg.substr(name.size()).starts_with('='));
}

// The value of an option given either way (is_option); none, with "--name のあとに{what}が
// ありません" on standard error, when "--name" is the last argument.
std::optional<std::string_view> option_value(std::string_view arg, std::string_view name,
                                             std::string_view what, int& i,
                                             const std::vector<std::string>& argv) {
    if (arg != name) return arg.substr(name.size() + 1);
    if (i + 1 >= static_cast<int>(argv.size())) {
        std::cerr << name << " のあとに" << what << "がありません\n";
        return std::nullopt;
    }
    return std::string_view(argv[++i]);
}

// None, with the reason on standard error, when the arguments (UTF-8) are not usable.
std::optional<Arguments> parse_arguments(const std::vector<std::string>& argv) {
    const int argc = static_cast<int>(argv.size());
    Arguments args;
    std::optional<fs::path> folder;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            args.help = true;
        } else if (arg == "--plan") {
            args.plan_only = true;
        } else if (arg == "--recursive") {
            args.recursive = true;
        } else if (arg == "--reread-local-fields") {
            args.reread_local_fields = true;
        } else if (arg == "--output" || arg == "-o") {
            if (i + 1 >= argc) {
                std::cerr << "--output のあとにファイル名がありません\n";
                return std::nullopt;
            }
            args.output = path_from_utf8(argv[++i]);
        } else if (arg.starts_with("--output=")) {
            args.output = path_from_utf8(arg.substr(9));
        } else if (is_option(arg, "--max-scans")) {
            const std::optional<std::string_view> value =
                option_value(arg, "--max-scans", "回数", i, argv);
            if (!value) return std::nullopt;
            args.max_scans = count_from(*value);
            if (!args.max_scans) {
                std::cerr << "--max-scans には 0 以上の整数を指定してください: "
                          << terminal_text(*value) << "\n";
                return std::nullopt;
            }
        } else if (is_option(arg, "--pdf-password-file")) {
            const std::optional<std::string_view> value =
                option_value(arg, "--pdf-password-file", "ファイル名", i, argv);
            if (!value) return std::nullopt;
            if (value->empty()) {
                std::cerr << "--pdf-password-file のファイル名が空です\n";
                return std::nullopt;
            }
            args.pdf_password_file = path_from_utf8(*value);
        } else if (is_option(arg, "--engine")) {
            const std::optional<std::string_view> value =
                option_value(arg, "--engine", "読み取り方法（local か service）", i, argv);
            if (!value) return std::nullopt;
            args.engine = engine_from_name(*value);
            if (!args.engine) {
                std::cerr << "--engine には local か service を指定してください: "
                          << terminal_text(*value) << "\n";
                return std::nullopt;
            }
        } else if (is_option(arg, "--format")) {
            const std::optional<std::string_view> value =
                option_value(arg, "--format", "書き出す形式", i, argv);
            if (!value) return std::nullopt;
            args.format = find_format(*value);
            if (!args.format) {
                std::cerr << "--format には " << format_names()
                          << " のどれかを指定してください: " << terminal_text(*value) << "\n";
                return std::nullopt;
            }
        } else if (arg == "--import-ledger") {
            args.import_ledger = true;
        } else if (arg == "--export-ledger") {
            if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) {
                std::cerr << "--export-ledger のあとにファイル名がありません\n";
                return std::nullopt;
            }
            args.export_ledger = path_from_utf8(argv[++i]);
        } else if (arg == "--export-history") {
            if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) {
                std::cerr << "--export-history のあとにファイル名がありません\n";
                return std::nullopt;
            }
            args.export_history = path_from_utf8(argv[++i]);
        } else if (arg == "--import-register") {
            while (i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--"))
                args.import_register.push_back(path_from_utf8(argv[++i]));
            if (args.import_register.empty()) {
                std::cerr << "--import-register のあとにファイル名がありません\n";
                return std::nullopt;
            }
        } else if (arg.starts_with("-") && arg != "-") {
            std::cerr << "知らないオプションです: " << terminal_text(arg) << "\n";
            return std::nullopt;
        } else if (folder) {
            std::cerr << "フォルダは1つだけ指定してください\n";
            return std::nullopt;
        } else {
            folder = path_from_utf8(arg);
        }
    }
    if (args.help) return args;
    if (!args.import_register.empty()) {
        if (folder || args.export_ledger || args.output || args.plan_only || args.max_scans ||
            args.pdf_password_file || args.engine || args.format || args.recursive ||
            args.import_ledger) {
            std::cerr << "--import-register はほかの指定と一緒には使えません\n";
            return std::nullopt;
        }
        return args;
    }
    if (args.import_ledger) {
        if (folder || args.export_ledger || args.output || args.plan_only || args.max_scans ||
            args.pdf_password_file || args.engine || args.format || args.recursive) {
            std::cerr << "--import-ledger はほかの指定と一緒には使えません\n";
            return std::nullopt;
        }
        return args;
    }
    if (args.export_history) {
        if (folder || args.export_ledger || args.output || args.plan_only || args.max_scans ||
            args.pdf_password_file || args.engine || args.format || args.recursive ||
            args.import_ledger || args.reread_local_fields) {
            std::cerr << "--export-history はほかの指定と一緒には使えません\n";
            return std::nullopt;
        }
        return args;
    }
    if (args.export_ledger) {
        if (folder || args.output || args.plan_only || args.max_scans || args.pdf_password_file ||
            args.engine || args.format || args.recursive) {
            std::cerr << "--export-ledger はほかの指定と一緒には使えません\n";
            return std::nullopt;
        }
        return args;
    }
    if (!folder || folder->empty()) {
        std::cerr << "フォルダを指定してください\n";
        return std::nullopt;
    }
    if (args.output && args.output->empty()) {
        std::cerr << "--output のファイル名が空です\n";
        return std::nullopt;
    }
    args.folder = *folder;
    return args;
}

std::string clock_text(double seconds) {
    const long total = std::lround(std::max(0.0, seconds));
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

// Progress on standard error: a bar redrawn in place on a terminal, plain lines otherwise.
// Called from the runner's pool threads, possibly at once and with done counts out of order.
class ProgressDisplay {
  public:
    // total: the plan's pages, until the run tells its own count.
    ProgressDisplay(int total, int rate_per_min, double window_sec)
        : terminal_(stderr_is_terminal()), estimate_(rate_per_min, window_sec), total_(total) {}

    void page_done(int done, int total, const PageResult& result) {
        std::lock_guard guard(lock_);
        shown_ = std::max(shown_, done);
        total_ = total;
        estimate_.page_done(result);
        if (!terminal_) {
            std::cerr << "読み取り中… " << done << "/" << total << "\u3000"
                      << terminal_text(result.page.label()) << std::endl;
            return;
        }
        if (waiting_) return;  // the countdown stays until its wait has ended
        const std::optional<double> left = estimate_.seconds_left(total, elapsed());
        draw(left ? "残り約 " + clock_text(*left) : std::string());
    }

    // The limiter's report: every request start waits for the per-minute limit.
    void waiting(double seconds_left) {
        std::lock_guard guard(lock_);
        if (seconds_left <= 0.0) {
            waiting_ = false;
            if (terminal_ && total_ > 0) {
                const std::optional<double> left = estimate_.seconds_left(total_, elapsed());
                draw(left ? "残り約 " + clock_text(*left) : std::string());
            }
            return;
        }
        const long whole = static_cast<long>(std::ceil(seconds_left));
        if (terminal_) {
            draw(waiting_text(seconds_left));
        } else if (!waiting_ || whole > last_whole_ || whole <= last_told_ - 10) {
            // A log gets the wait's start (or a new window's, when the time left grows) and
            // then a line every ten seconds, not sixty lines.
            std::cerr << waiting_text(seconds_left) << std::endl;
            last_told_ = whole;
        }
        last_whole_ = whole;
        waiting_ = true;
    }

    void finish() {
        std::lock_guard guard(lock_);
        if (terminal_ && drawn_) std::cerr << "\n" << std::flush;
    }

  private:
    using Clock = std::chrono::steady_clock;

    double elapsed() const {
        return std::chrono::duration<double>(Clock::now() - started_).count();
    }

    // The bar in place, then what is said beside it. The lock is held.
    void draw(const std::string& beside) {
        constexpr int width = 30;
        const int filled = total_ > 0 ? shown_ * width / total_ : 0;
        std::cerr << "\r[" << std::string(filled, '#') << std::string(width - filled, '-') << "] "
                  << shown_ << "/" << total_ << "  " << beside << "\x1b[K" << std::flush;
        drawn_ = true;
    }

    const bool terminal_;
    const Clock::time_point started_ = Clock::now();
    std::mutex lock_;
    TimeLeftEstimate estimate_;
    int shown_ = 0;
    int total_ = 0;
    bool waiting_ = false;
    long last_told_ = 0;   // the seconds of the last waiting line written to a log
    long last_whole_ = 0;  // the seconds of the last report
    bool drawn_ = false;
};

// A service on this machine (the local fake the tests run), never the paid one.
bool on_this_machine(std::string_view base) {
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (!base.starts_with(scheme)) continue;
        const std::string_view rest = base.substr(scheme.size());
        for (const std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
            if (rest.starts_with(host) && (rest.size() == host.size() || rest[host.size()] == ':' ||
                                           rest[host.size()] == '/'))
                return true;
        }
    }
    return false;
}

// For tests only: TAVILO_TEST_RATE_LIMIT="STARTS/SECONDS" (e.g. "5/3") sets the limiter's
// starts per window and the window, so that a test sees a wait in seconds rather than a
// minute. It is honoured only in builds that are not the distributed package and only against
// a service on this machine, so a stray variable can never make a shipped program, or any
// program talking to the paid service, pass the service's own limit. Anything else: none.
std::optional<std::pair<int, double>> test_rate_limit(const KelvoraClient& client) {
#if TAVILO_PACKAGED
    (void)client;
    return std::nullopt;
#else
    const char* value = std::getenv("TAVILO_TEST_RATE_LIMIT");
    if (!value || !on_this_machine(client.credentials().api_base)) return std::nullopt;
    const std::string_view text = value;
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::optional<long long> starts = count_from(text.substr(0, slash));
    const std::optional<long long> seconds = count_from(text.substr(slash + 1));
    if (!starts || !seconds || *starts < 1 || *starts > 1000 || *seconds < 1 || *seconds > 3600)
        return std::nullopt;
    std::cerr << "試験用の送信上限を使います: " << *seconds << "秒あたり" << *starts
              << "回（TAVILO_TEST_RATE_LIMIT）" << std::endl;
    return std::pair(static_cast<int>(*starts), static_cast<double>(*seconds));
#endif
}

// The sheet's headline with the run's figures, then one line per note.
void print_summary(const Sheet& sheet) {
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.1f", sheet.elapsed_sec);
    std::cout << sheet.headline() << "（" << seconds << "秒／API " << sheet.consumed_pages
              << "回）\n";
    // The sums a person checks the read against, as the window shows them below its table.
    if (const std::string sums = sums_line(sheet); !sums.empty()) std::cout << sums << "\n";
    for (const std::string& line : sheet.note_lines()) std::cout << terminal_text(line) << "\n";
    if (const std::string unknown = unknown_reasons_line(sheet.unknown_reasons); !unknown.empty())
        std::cout << terminal_text(unknown) << "\n";
}

int fail(const std::string& message) {
    std::cout << std::flush;
    std::cerr << terminal_text(message) << std::endl;
    return EXIT_FAILED;
}

// What the success and failure lines call the written file.
std::string file_kind(const ExportFormat& format) {
    return format.own_csv() ? "CSV" : std::string(format.display_name);
}

// A write failure naming the file: the system's message names the path it stopped at, which
// may be a folder above it.
std::string write_failure(const ExportFormat& format, const fs::path& output,
                          const std::string& cause) {
    const std::string file = path_text(output);
    const std::string lead = file_kind(format) + " を書き出せませんでした";
    if (cause.find(file) != std::string::npos) return lead + ": " + cause;
    return lead + "（" + file + "）: " + cause;
}

int export_ledger(const fs::path& file) {
    try {
        const Ledger ledger;
        if (ledger.notice()) std::cerr << terminal_text(*ledger.notice()) << std::endl;
        ledger.export_to(file);
        std::cout << "台帳（" << ledger.size() << "件）を書き出しました: "
                  << terminal_text(path_text(fs::path(file).make_preferred())) << std::endl;
    } catch (const LedgerFileWriteRefused& refused) {
        return fail(refused.what());  // names the file and which of the ledger's files it is
    } catch (const std::exception& failure) {
        return fail(failure_text(failure));
    }
    return EXIT_WRITTEN;
}

int import_register(const std::vector<fs::path>& files) {
    try {
        const RegisterImport done = import_register_files(
            default_register_path(), files,
            [](const std::string& line) { std::cerr << terminal_text(line) << std::endl; });
        std::cout << terminal_text(done.line()) << std::endl;
    } catch (const std::exception& failure) {
        return fail(failure_text(failure));  // the file, the line and why; the register stays
    }
    return EXIT_WRITTEN;
}

int export_history(const fs::path& file) {
    try {
        const ReviewStore review;
        const std::vector<HistoryEntry> entries = review.history();
        write_history_csv(entries, file);
        std::cout << "確認と訂正の履歴 " << entries.size() << "件を "
                  << terminal_text(path_text(file)) << " に書き出しました" << std::endl;
    } catch (const std::exception& failure) {
        return fail(failure_text(failure));
    }
    return EXIT_WRITTEN;
}

int import_ledger() {
    try {
        std::cout << terminal_text(store_move_text(move_store_to_shared())) << std::endl;
    } catch (const std::exception& failure) {
        return fail(failure_text(failure));
    }
    return EXIT_WRITTEN;
}

int run(const Arguments& args, std::stop_token interrupted) {
    const ExportFormat& format = args.format ? *args.format : default_format();
    try {
        usable_export_settings(format);  // refused before any page is read
    } catch (const ExportSettingsError& unusable) {
        return fail(unusable.what());
    }
    ReadingSession session(args.folder, engine_to_use(args.engine));
    session.set_recursive(args.recursive);
    session.set_reread_supplemented(args.reread_local_fields);
    const bool local = session.local();
    std::cout << (local ? "読み取り: このPCの中で読み取ります（無料。ページはどこにも送りません）"
                        : "読み取り: 読み取りサービスに送ります（1ページ1回の課金）")
              << std::endl;
    FolderPlan plan;
    std::vector<std::string> password_file_notes;
    try {
        if (args.pdf_password_file) {
            PdfPasswordList list = read_pdf_password_file(*args.pdf_password_file, args.folder);
            session.use_passwords(std::make_shared<const PdfPasswords>(std::move(list.passwords)));
            password_file_notes = std::move(list.missing_files);
        }
        plan = session.plan();
        session.open_engine();
    } catch (const CredentialsNotFound& missing) {
        return fail(missing.what());
    } catch (const PdfPasswordFileError& unusable) {
        return fail(unusable.what());
    } catch (const std::exception& failure) {
        return fail(failure_text(failure));
    }

    std::optional<Json> amount;
    try {
        amount = session.ask_quota();
    } catch (const std::exception& failure) {
        std::cerr << "残量を取得できませんでした: " << terminal_text(failure.what()) << std::endl;
    }
    std::optional<std::string> ledger_notice;
    std::cout << session.plan_line(plan, amount, &ledger_notice) << std::endl;
    if (ledger_notice) std::cerr << terminal_text(*ledger_notice) << std::endl;
    if (local && args.max_scans)
        std::cerr
            << "--max-scans は読み取りサービスのときだけ使います（このPCの読み取りは無料です）"
            << std::endl;
    // Each file left out, named with why: the plan line only counts them. A folder often holds
    // other files on purpose, so those are listed only when asked for with --plan.
    for (const std::string& line : unreadable_file_lines(plan))
        std::cerr << "開けないファイル: " << terminal_text(line) << "\n";
    for (const std::string& line : password_file_notes) std::cerr << terminal_text(line) << "\n";
    if (!plan.locked.empty() && !args.pdf_password_file)
        std::cerr << "パスワード付きの PDF は --pdf-password-file でパスワードを渡すと読めます\n";
    if (args.plan_only) {
        for (const std::string& line : skipped_file_lines(plan))
            std::cerr << "対象外のファイル: " << terminal_text(line) << "\n";
    }
    std::cerr << std::flush;
    if (args.plan_only) return EXIT_WRITTEN;
    if (plan.pages.empty())
        return fail("読み取れるファイルがありません: 画像か PDF を入れてください");

    ReadPace pace;
    if (session.client()) {
        if (const std::optional<std::pair<int, double>> limit = test_rate_limit(*session.client()))
            pace = {limit->first, limit->second, nullptr};
    }
    session.set_pace(pace);
    session.set_spending(args.max_scans ? SpendingRule::cap(*args.max_scans)
                                        : SpendingRule::unlimited());
    ProgressDisplay progress(plan.page_count(), pace.rate_per_min, pace.window_sec);
    ReadHooks hooks;
    hooks.progress = [&progress](int done, int total, const PageResult& result) {
        progress.page_done(done, total, result);
    };
    hooks.on_waiting = [&progress](double seconds_left) { progress.waiting(seconds_left); };
    hooks.stop = interrupted;
    BatchResult batch;
    try {
        batch = session.read(hooks);
    } catch (const std::exception& failure) {
        progress.finish();
        return fail(failure_text(failure));
    }
    progress.finish();
    if (batch.ledger_notice) std::cerr << terminal_text(*batch.ledger_notice) << std::endl;

    // The review a person made in the window (or an earlier run) shapes this file too.
    Sheet sheet;
    try {
        const ReviewStore review;
        if (review.notice()) std::cerr << terminal_text(*review.notice()) << std::endl;
        sheet = reviewed_sheet(batch, &review);
    } catch (const std::exception& failure) {
        return fail("確認の記録を読み出せませんでした: " + std::string(failure.what()));
    }
    const fs::path output =
        args.output.value_or(args.folder / default_export_filename(args.folder, format));
    ExportReport report;
    try {
        report = export_sheet(sheet, format, output).report;
    } catch (const UnwritableText& refused) {
        return fail(refused.what());  // names the file and every cell to correct
    } catch (const ExportSettingsError& unusable) {
        return fail(unusable.what());  // the settings changed while the pages were read
    } catch (const std::exception& failure) {
        return fail(write_failure(format, output, failure.what()));
    }
    print_summary(sheet);
    std::cout << file_kind(format) << " を書き出しました: "
              << terminal_text(path_text(fs::path(output).make_preferred())) << "\n";
    // Pages left out, characters replaced or cut, tax categories to check after the import.
    for (const std::string& note : report.notes()) std::cout << terminal_text(note) << "\n";
    std::cout << std::flush;
    if (!batch.stopped) return EXIT_WRITTEN;

    const auto unread = std::count_if(batch.results.begin(), batch.results.end(),
                                      [](const auto& r) { return r.error == NOT_READ_AFTER_STOP; });
    const std::string why =
        interrupted.stop_requested()
            ? std::string("中止しました")
            : "送信が上限の" + std::to_string(*args.max_scans) + "回に達したため止めました";
    return fail(why + ": " + std::to_string(unread) +
                "ページは読み取っていません（次の実行で送ります）");
}

}  // namespace

int main(int argc, char** argv) {
    prepare_console();
    const std::optional<Arguments> args = parse_arguments(command_line_arguments(argc, argv));
    if (!args) {
        std::cerr << USAGE << "詳しくは tavilo-read --help\n";
        return EXIT_BAD_ARGUMENTS;
    }
    if (args->help) {
        std::cout << USAGE << help_text();
        return EXIT_WRITTEN;
    }
    if (args->export_ledger) return export_ledger(*args->export_ledger);
    if (args->export_history) return export_history(*args->export_history);
    if (!args->import_register.empty()) return import_register(args->import_register);
    if (args->import_ledger) return import_ledger();
    // Before any other thread starts, so that every thread leaves the signals to the waiter.
    std::stop_source interrupt;
    std::atomic<int> signals_seen{0};
    StopOnSignals stop_on_signals([&](int) {
        if (signals_seen++ == 0) {
            std::cerr << "\n中止します。送信中のページの回答を保存しています…" << std::endl;
        }
        interrupt.request_stop();
    });
    try {
        return run(*args, interrupt.get_token());
    } catch (const std::exception& failure) {
        return fail(failure_text(failure));
    }
}
