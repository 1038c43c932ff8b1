#include "core/register/register_files.h"

#include <zip.h>

#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

#include "core/base/utf8.h"

namespace tavilo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t CHUNK_BYTES = 1 << 20;

std::string file_label(const fs::path& path) { return path_text(path.filename()); }

bool is_zip(const fs::path& path) {
    std::string ext = path_text(path.extension());
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return ext == ".zip";
}

std::string zip_reason(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

void read_zip(const fs::path& path, const RegisterCsvReader::Each& each,
              const std::function<void(std::int64_t)>& progress) {
    const std::string label = file_label(path);
    int code = 0;
    zip_t* archive = zip_open(path_text(path).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (!archive)
        throw RegisterLayoutError(label + ": zip ファイルとして開けません（" + zip_reason(code) +
                                  "）");
    const std::unique_ptr<zip_t, void (*)(zip_t*)> closing(archive,
                                                           [](zip_t* a) { zip_discard(a); });
    std::vector<std::pair<std::string, zip_uint64_t>> members;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive, zip_uint64_t(i), ZIP_FL_ENC_GUESS);
        if (!name) continue;
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        if (lower.ends_with(".csv")) members.emplace_back(name, zip_uint64_t(i));
    }
    if (members.empty())
        throw RegisterLayoutError(label +
                                  ": CSV のファイルが入っていません（CSV 形式の zip を"
                                  "選んでください）");
    std::sort(members.begin(), members.end());
    std::int64_t done = 0;
    std::vector<char> buffer(CHUNK_BYTES);
    for (const auto& [name, index] : members) {
        const std::string member_label = label + " の " + valid_utf8(name);
        zip_file_t* member = zip_fopen_index(archive, index, 0);
        if (!member)
            throw RegisterLayoutError(member_label + ": 取り出せません（" + zip_strerror(archive) +
                                      "）");
        const std::unique_ptr<zip_file_t, void (*)(zip_file_t*)> member_closing(
            member, [](zip_file_t* f) { zip_fclose(f); });
        RegisterCsvReader reader(member_label, each);
        for (;;) {
            const zip_int64_t got = zip_fread(member, buffer.data(), buffer.size());
            if (got < 0)
                throw RegisterLayoutError(member_label + ": zip ファイルが壊れています（" +
                                          std::string(zip_file_strerror(member)) + "）");
            if (got == 0) break;
            reader.feed(std::string_view(buffer.data(), std::size_t(got)));
            done += got;
            if (progress) progress(done);
        }
        reader.finish();
    }
}

void read_csv(const fs::path& path, const RegisterCsvReader::Each& each,
              const std::function<void(std::int64_t)>& progress) {
    const std::string label = file_label(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw RegisterLayoutError(label + ": ファイルを開けません");
    RegisterCsvReader reader(label, each);
    std::vector<char> buffer(CHUNK_BYTES);
    std::int64_t done = 0;
    while (in) {
        in.read(buffer.data(), std::streamsize(buffer.size()));
        const std::streamsize got = in.gcount();
        if (got <= 0) break;
        reader.feed(std::string_view(buffer.data(), std::size_t(got)));
        done += got;
        if (progress) progress(done);
    }
    if (in.bad()) throw RegisterLayoutError(label + ": 読み込めませんでした");
    reader.finish();
}

}  // namespace

RegisterFile classify_register_file(const fs::path& path) {
    const QString name = QString::fromStdString(path_text(path.filename())).toLower();
    RegisterFile file;
    file.path = path;
    static const QRegularExpression DATE(QStringLiteral("(20\\d\\d)(0[1-9]|1[0-2])([0-3]\\d)"));
    const QRegularExpressionMatch date = DATE.match(name);
    const bool difference = name.contains(u"diff") || name.contains(u"sabun");
    const bool full = name.contains(u"_all") || name.contains(u"zenken");
    if (!date.hasMatch() || difference == full)
        throw RegisterLayoutError(
            file_label(path) +
            ": 全件データか差分データか、いつの分かがファイル名から分かりません（公表サイトから"
            "ダウンロードしたときの名前のまま選んでください）");
    file.kind = difference ? RegisterFileKind::difference : RegisterFileKind::full;
    file.date =
        (date.captured(1) + u'-' + date.captured(2) + u'-' + date.captured(3)).toStdString();
    return file;
}

void read_register_file(const fs::path& path, const RegisterCsvReader::Each& each,
                        const std::function<void(std::int64_t)>& progress) {
    if (is_zip(path))
        read_zip(path, each, progress);
    else
        read_csv(path, each, progress);
}

}  // namespace tavilo
