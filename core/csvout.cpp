#include "core/csvout.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "core/sheet.h"

namespace tavilo {
namespace {

std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

CsvWriteError write_error(const std::string& message, const std::filesystem::path& path) {
    return CsvWriteError(message + ": " + path_text(path));
}

// The system's text for an error number, with the path it concerns.
CsvWriteError system_error(int error, const std::filesystem::path& path) {
    return write_error(std::system_category().message(error), path);
}

// A new file beside the target, removed again unless it is renamed over the target.
class TemporaryFile {
  public:
    explicit TemporaryFile(const std::filesystem::path& target) {
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; fd_ < 0; ++attempt) {
            path_ = target;
            path_ += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ < 0 && (errno != EEXIST || attempt > 100)) throw system_error(errno, target);
        }
    }
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const { return fd_; }

    void commit_as(const std::filesystem::path& target) {
        if (::fsync(fd_) != 0) throw system_error(errno, target);
        const int closed = ::close(fd_);
        fd_ = -1;
        if (closed != 0) throw system_error(errno, target);
        if (::rename(path_.c_str(), target.c_str()) != 0) throw system_error(errno, target);
        committed_ = true;
        // The rename itself lasts only once the folder is synced; a failure here changes
        // nothing about the file, which is already whole.
        const std::filesystem::path folder =
            target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
        const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder_fd >= 0) {
            ::fsync(folder_fd);
            ::close(folder_fd);
        }
    }

  private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool committed_ = false;
};

// Texts come from papers that outside parties send; a spreadsheet would run these as formulas.
bool starts_like_formula(const std::string& text) {
    return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string::npos;
}

std::string quoted_if_needed(const std::string& field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string quoted = "\"";
    for (char c : field) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

void append_record(std::string& out, const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ',';
        out += quoted_if_needed(fields[i]);
    }
    out += LINE_TERMINATOR;
}

}  // namespace

std::string value_text(const Json& value) {
    switch (value.kind()) {
        case Json::Kind::Null:
            return "";
        case Json::Kind::Integer:
            return value.integer_text();
        case Json::Kind::Real:
            return format_real(value.as_double());
        case Json::Kind::String:
            return value.as_string();
        default:
            return write_json_compact(value);  // a boolean, list or object: its JSON text
    }
}

std::string csv_field(const Json& value) {
    std::string field = value_text(value);
    if (value.is_string() && starts_like_formula(field)) field.insert(0, "'");
    return quoted_if_needed(field);
}

CsvRecord _stringify(const CsvRecord& record) {
    CsvRecord out = record;
    for (Json& value : out) {
        if (value.is_null()) value = Json("");
    }
    return out;
}

std::string csv_bytes(const std::vector<std::string>& header, const std::vector<CsvRecord>& rows) {
    std::string out(ENCODING);
    append_record(out, header);
    for (const CsvRecord& row : rows) {
        const CsvRecord values = _stringify(row);
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) out += ',';
            out += csv_field(values[i]);
        }
        out += LINE_TERMINATOR;
    }
    return out;
}

void write_file_whole(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path folder = path.parent_path();
    if (!folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) throw write_error(error.message(), folder);
    }
    // Written beside the target, synced and renamed over it, so the target is either the
    // earlier file or the whole new one. Plain system calls: every short write and every
    // failed sync is seen, with the system's own message (Qt's QSaveFile lets a short write
    // during its final flush pass unnoticed).
    TemporaryFile temp(path);
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t n = ::write(temp.fd(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw system_error(errno, path);
        written += static_cast<std::size_t>(n);
    }
    temp.commit_as(path);
}

std::filesystem::path write_csv(const Sheet& sheet, const std::filesystem::path& path) {
    write_file_whole(path, csv_bytes(sheet.csv_header(), sheet.csv_rows()));
    return path;
}

std::string default_filename(const std::filesystem::path& folder) {
    std::filesystem::path last = folder.lexically_normal();
    // "a/b/" names b; a root, "" and "." name nothing.
    while (last.filename().empty() && last.has_relative_path()) last = last.parent_path();
    std::string name = path_text(last.filename());
    if (name.empty() || name == ".") name = "書類";
    return name + "_読み取り結果.csv";
}

}  // namespace tavilo
