#include "testkit/fake_answers.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "testkit/printed_numbers.h"

namespace tavilo::testkit {

namespace {

const char* const LISTED_REASONS[] = {"missing",
                                      "nobox",
                                      "weak_source",
                                      "type_mismatch",
                                      "ambiguous_occurrence",
                                      "overwide_box",
                                      "pattern_mismatch",
                                      "out_of_range",
                                      "text_mismatch",
                                      "low_ocr_confidence",
                                      "crop_mismatch",
                                      "low_ratio"};
const char* const UNLISTED_REASON = "handwriting_suspected";

const char* const VENDORS[] = {"株式会社サンプル商事", "有限会社テスト工業", "合同会社みどり企画",
                               "株式会社ABCシステムズ", "山田商店"};
const char* const SUBJECTS[] = {"事務用品一式", "3月分 保守サービス料", "ソフトウェア利用料",
                                "配送料", "コピー用紙 A4 10箱"};

class Dice {
  public:
    explicit Dice(const std::string& bytes) {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
        std::uint64_t seed = 0;
        std::memcpy(&seed, digest, sizeof seed);
        engine_.seed(seed);
    }
    int between(int low, int high) {  // inclusive
        return std::uniform_int_distribution<int>(low, high)(engine_);
    }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(engine_) < p; }
    template <typename T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[static_cast<std::size_t>(between(0, static_cast<int>(N) - 1))];
    }

  private:
    std::mt19937_64 engine_;
};

std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// One field's printed value and normalised value, before the faults.
struct Reading {
    Json printed;
    Json normalized;  // null for text fields
    bool typed = false;
};

struct Invoice {
    int year, month, day;
    long long total, tax;
    std::string vendor, subject;
};

Reading read_date(Dice& dice, int year, int month, int day) {
    std::string iso = std::to_string(year) + "-" + two_digits(month) + "-" + two_digits(day);
    std::string printed;
    switch (dice.between(0, 3)) {
        case 0:
            printed = std::to_string(year) + "年" + std::to_string(month) + "月" +
                      std::to_string(day) + "日";
            break;
        case 1:
            printed = "令和" + std::to_string(year - 2018) + "年" + std::to_string(month) + "月" +
                      std::to_string(day) + "日";
            break;
        case 2:
            printed = std::to_string(year) + "/" + two_digits(month) + "/" + two_digits(day);
            break;
        default:
            printed = iso;
            break;
    }
    if (dice.chance(0.05))
        return {Json(printed.substr(0, printed.size() - 3) + "?日"), Json(), true};
    return {Json(printed), Json(iso), true};
}

Reading read_amount(Dice& dice, long long amount) {
    if (dice.chance(0.1)) return {Json(amount), Json(amount), true};
    std::string printed;
    switch (dice.between(0, 3)) {
        case 0:
            printed = "¥" + grouped(amount);
            break;
        case 1:
            printed = grouped(amount) + "円";
            break;
        case 2:
            printed = "￥" + grouped(amount) + "-";
            break;
        default:
            printed = grouped(amount);
            break;
    }
    if (dice.chance(0.04)) return {Json("¥" + grouped(amount) + "?"), Json(), true};
    if (dice.chance(0.03)) return {Json(printed), Json(static_cast<double>(amount) + 0.5), true};
    return {Json(printed), Json(amount), true};
}

Reading read_field(Dice& dice, const Invoice& invoice, const std::string& name,
                   const std::string& type) {
    if (type == "date")
        return name == "issue_date" ? read_date(dice, invoice.year, invoice.month, invoice.day)
                                    : read_date(dice, dice.between(2019, 2026), dice.between(1, 12),
                                                dice.between(1, 28));
    if (type == "number") {
        if (name == "total_amount") return read_amount(dice, invoice.total);
        if (name == "tax_amount") return read_amount(dice, invoice.tax);
        return read_amount(dice, dice.between(1, 99999));
    }
    if (name == "vendor") return {Json(invoice.vendor), Json(), false};
    if (name == "subject") return {Json(invoice.subject), Json(), false};
    return {Json("サンプル"), Json(), false};
}

Json point(double x, double y, bool real) {
    Json p = Json::object();
    if (real) {
        p.set("x", x);
        p.set("y", y);
    } else {
        p.set("x", static_cast<long long>(x));
        p.set("y", static_cast<long long>(y));
    }
    return p;
}

// Four corners inside the page, in thousandths of width and height, sometimes slightly skewed.
Json quad(Dice& dice) {
    double x0 = dice.between(40, 700), y0 = dice.between(40, 900);
    double x1 = x0 + dice.between(60, 250), y1 = y0 + dice.between(12, 45);
    double skew = dice.chance(0.3) ? dice.between(1, 8) : 0;
    bool real = dice.chance(0.3);
    Json corners = Json::array();
    corners.push_back(point(x0, y0 + skew, real));
    corners.push_back(point(x1, y0, real));
    corners.push_back(point(x1, y1, real));
    corners.push_back(point(x0, y1 + skew, real));
    return corners;
}

Json reasons_for(Dice& dice, bool found) {
    Json reasons = Json::array();
    if (!found) {
        reasons.push_back("missing");
        return reasons;
    }
    if (dice.chance(0.72)) return reasons;
    int count = dice.between(1, 2);
    for (int i = 0; i < count; ++i)
        reasons.push_back(dice.chance(0.06) ? UNLISTED_REASON : dice.pick(LISTED_REASONS));
    return reasons;
}

Json note(const char* issue, const std::string& path) {
    Json n = Json::object();
    n.set("issue", issue);
    n.set("path", path);
    return n;
}

}  // namespace

std::string decode_base64(const std::string& text) {
    if (text.size() % 4 != 0) throw std::invalid_argument("Base64 length");
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) throw std::invalid_argument("Base64 text");
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

bool read_image_size(const std::string& b, long long& width, long long& height) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    auto be16 = [&](std::size_t i) { return (byte(i) << 8) | byte(i + 1); };
    if (b.size() >= 24 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
        width = (static_cast<long long>(be16(16)) << 16) | be16(18);
        height = (static_cast<long long>(be16(20)) << 16) | be16(22);
        return true;
    }
    if (b.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return false;
    for (std::size_t i = 2; i + 9 < b.size();) {
        if (byte(i) != 0xFF) return false;
        unsigned marker = byte(i + 1);
        if (marker == 0xFF) {
            ++i;
            continue;
        }
        bool start_of_frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (start_of_frame) {
            height = be16(i + 5);
            width = be16(i + 7);
            return true;
        }
        i += 2 + static_cast<std::size_t>(be16(i + 2));
    }
    return false;
}

Json fake_amount_answer(std::uint64_t scans_used) {
    constexpr std::uint64_t FREE = 100, BOUGHT = 5000;
    std::uint64_t from_free = std::min(scans_used, FREE);
    std::uint64_t from_bought = std::min(scans_used - from_free, BOUGHT);
    Json free = Json::object();
    free.set("remaining", static_cast<unsigned long long>(FREE - from_free));
    free.set("limit", static_cast<unsigned long long>(FREE));
    Json answer = Json::object();
    answer.set("free", std::move(free));
    answer.set("balance", static_cast<unsigned long long>(BOUGHT - from_bought));
    return answer;
}

const std::set<std::string> FAKE_FIELDS = {"issue_date", "vendor", "subject", "total_amount",
                                           "tax_amount"};

Json fake_ocr_answer(const std::string& image_bytes, const Json& fields) {
    Dice dice(image_bytes);
    Invoice invoice;
    invoice.year = dice.between(2019, 2026);
    invoice.month = dice.between(1, 12);
    invoice.day = dice.between(1, 28);
    invoice.total = dice.between(1, 3000) * 110LL * (dice.chance(0.5) ? 10 : 1);
    invoice.tax = invoice.total / 11;
    invoice.vendor = dice.pick(VENDORS);
    invoice.subject = dice.pick(SUBJECTS);

    Json values = Json::object(), normalized = Json::object(), cells = Json::object();
    Json flagged = Json::array(), notes = Json::array();
    if (fields.is_array()) {
        for (const Json& field : fields.as_array()) {
            const Json& name_value = field["name"];
            if (!name_value.is_string()) continue;
            const std::string& name = name_value.as_string();
            // The fake's invoices carry the five fields it always drew; a field it knows nothing
            // of is one the service found nothing for: absent everywhere, no dice thrown.
            if (!FAKE_FIELDS.count(name)) continue;
            std::string type = field["type"].is_string() ? field["type"].as_string() : "";
            if (dice.chance(0.04)) notes.push_back(note("label_unresolved", name));
            if (dice.chance(0.02)) notes.push_back(note("type_coerced", name));
            if (dice.chance(0.06)) continue;  // not found at all: absent everywhere

            bool found = !dice.chance(0.04);  // reported, but without a value
            Reading reading = read_field(dice, invoice, name, type);
            values.set(name, found ? reading.printed : Json());
            if (reading.typed) normalized.set(name, found ? reading.normalized : Json());

            Json cell = Json::object();
            if (reading.typed) {
                Json norm = Json::object();
                norm.set("value", found ? reading.normalized : Json());
                cell.set("normalized", std::move(norm));
            }
            Json reasons = reasons_for(dice, found);
            bool has_box = found;
            for (const Json& reason : reasons.as_array())
                if (reason.as_string() == "nobox") has_box = false;
            if (!reasons.as_array().empty()) {
                Json item = Json::object();
                item.set("path", name);
                item.set("reasons", reasons);
                flagged.push_back(std::move(item));
            }
            Json review = Json::object();
            review.set("reasons", std::move(reasons));
            cell.set("review", std::move(review));
            if (!dice.chance(0.1)) cell.set("verified", !dice.chance(0.09));
            if (has_box) cell.set("quad", quad(dice));
            cells.set(name, std::move(cell));
        }
    }
    if (dice.chance(0.02)) notes.push_back(note("schema_simplified", ""));

    long long width = 0, height = 0;
    if (!read_image_size(image_bytes, width, height)) {
        width = 1240 + dice.between(0, 1240);
        height = width * 1414 / 1000;
    }
    // The service works on at most 4000 pixels on the long edge.
    if (long long edge = std::max(width, height); edge > 4000) {
        width = width * 4000 / edge;
        height = height * 4000 / edge;
    }
    Json review = Json::object();
    review.set("flagged", std::move(flagged));
    review.set("notes", std::move(notes));
    Json image = Json::object();
    image.set("width", width);
    image.set("height", height);

    Json data = Json::object();
    data.set("values", std::move(values));
    data.set("normalized", std::move(normalized));
    data.set("cells", std::move(cells));
    data.set("review", std::move(review));
    data.set("image", std::move(image));
    Json answer = Json::object();
    answer.set("data", std::move(data));
    answer.set("usage", Json(JsonObject{{"scans", Json(1)}}));
    return answer;
}

}  // namespace tavilo::testkit
