#include "core/local/local_engine.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "core/local/invoice_rules.h"
#include "core/platform/recognizer_env.h"

namespace tavilo {
namespace {

bool typed(const FieldSpec& field) { return field.type == "date" || field.type == "number"; }

Json point(long long x, long long y) {
    Json p = Json::object();
    p.set("x", x);
    p.set("y", y);
    return p;
}

// The box in thousandths of the image, rounded outward so the outline holds the whole value.
Json quad_of(const OcrBox& box, int width, int height) {
    auto scaled = [](int pixel, int extent, bool up) {
        const double thousandths = 1000.0 * pixel / std::max(extent, 1);
        const long long rounded = up ? std::ceil(thousandths) : std::floor(thousandths);
        return std::clamp(rounded, 0LL, 1000LL);
    };
    const long long left = scaled(box.left, width, false), top = scaled(box.top, height, false);
    const long long right = scaled(box.right, width, true),
                    bottom = scaled(box.bottom, height, true);
    Json corners = Json::array();
    corners.push_back(point(left, top));
    corners.push_back(point(right, top));
    corners.push_back(point(right, bottom));
    corners.push_back(point(left, bottom));
    return corners;
}

Json text_list(const std::vector<std::string>& texts) {
    Json list = Json::array();
    for (const std::string& text : texts) list.push_back(text);
    return list;
}

}  // namespace

Json local_answer(const std::map<std::string, FieldReading>& readings, int width, int height,
                  const std::vector<FieldSpec>& fields, const std::string& signature,
                  const std::vector<std::string>& notes) {
    Json values = Json::object(), normalized = Json::object(), cells = Json::object();
    Json flagged = Json::array();
    for (const FieldSpec& field : fields) {
        const FieldReading& reading = readings.at(field.name);
        values.set(field.name, reading.found() ? Json(reading.printed) : Json());
        Json cell = Json::object();
        if (typed(field)) {
            normalized.set(field.name, reading.normalized);
            Json value = Json::object();
            value.set("value", reading.normalized);
            cell.set("normalized", std::move(value));
        }
        Json review = Json::object();
        review.set("reasons", text_list(reading.reasons));
        cell.set("review", std::move(review));
        if (reading.found() && !reading.box.empty())
            cell.set("quad", quad_of(reading.box, width, height));
        cells.set(field.name, std::move(cell));
        if (!reading.reasons.empty()) {
            Json item = Json::object();
            item.set("path", field.name);
            item.set("reasons", text_list(reading.reasons));
            flagged.push_back(std::move(item));
        }
    }
    Json review = Json::object();
    review.set("flagged", std::move(flagged));
    Json note_list = Json::array();
    for (const std::string& text : notes) {
        Json note = Json::object();
        note.set("path", "");
        note.set("issue", text);
        note_list.push_back(std::move(note));
    }
    review.set("notes", std::move(note_list));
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
    answer.set("usage", Json(JsonObject{{"scans", Json(0)}}));
    answer.set("engine", signature);
    return answer;
}

LocalEngine::LocalEngine(TesseractOptions options)
    : reader_(std::move(options)),
      signature_("local rules " + std::to_string(LOCAL_RULES_REVISION) + "; " +
                 reader_.signature()) {}

OcrResult LocalEngine::ocr_fields(const std::string& image_bytes,
                                  const std::vector<FieldSpec>& fields) {
    const OcrPage page = reader_.read(image_bytes);
    PageReading reading =
        read_page(page_rows(page.vertical ? columns_as_lines(page) : page), fields);
    for (const FieldSpec& field : fields) {
        FieldReading& value = reading.fields.at(field.name);
        if (page.vertical) value.box = box_on_vertical_page(value.box, page);
        verify(value, field.type.value_or(""), page.vertical);
    }
    reader_.forget_page();
    return {
        local_answer(reading.fields, page.width, page.height, fields, signature_, reading.notes)};
}

void LocalEngine::verify(FieldReading& reading, const std::string& type, bool vertical) {
    // Only values that nothing has put in doubt or confirmed yet: a second reading is what
    // the page itself cannot give them.
    if (!reading.found() || reading.checked || !reading.reasons.empty() || reading.box.empty())
        return;
    const OcrBox& box = reading.box;
    // Room for a character the first reading lost at either end, short of the next cell (of
    // the next column, on a vertical page).
    const int across = vertical ? box.width() : box.height();
    const int side = across * (vertical ? 3 : 8) / 10, above = across * (vertical ? 8 : 3) / 10;
    const std::string second = reader_.reread_line(
        {box.left - side, box.top - above, box.right + side, box.bottom + above});
    if (!readings_agree(type, reading.printed, second)) reading.reasons.push_back("crop_mismatch");
}

LocalEnginePool::LocalEnginePool(TesseractOptions options, int max_engines)
    : options_(std::move(options)),
      max_engines_(max_engines > 0 ? max_engines
                                   : std::max(1, int(std::thread::hardware_concurrency()))) {
    keep_openmp_to_this_thread();
    auto first = std::make_unique<LocalEngine>(options_);
    signature_ = first->signature();
    idle_.push_back(std::move(first));
    made_ = 1;
}

LocalEnginePool::~LocalEnginePool() = default;

OcrResult LocalEnginePool::ocr_fields(const std::string& image_bytes,
                                      const std::vector<FieldSpec>& fields) const {
    std::unique_ptr<LocalEngine> engine;
    {
        std::unique_lock guard(lock_);
        returned_.wait(guard, [&] { return !idle_.empty() || made_ < max_engines_; });
        if (!idle_.empty()) {
            engine = std::move(idle_.back());
            idle_.pop_back();
        } else {
            ++made_;  // counted before it is made, so no other call makes one too many
        }
    }
    if (!engine) {
        try {
            engine = std::make_unique<LocalEngine>(options_);
        } catch (...) {
            std::lock_guard guard(lock_);
            --made_;
            returned_.notify_one();
            throw;
        }
    }
    struct GiveBack {
        const LocalEnginePool& pool;
        std::unique_ptr<LocalEngine>& engine;
        ~GiveBack() {
            std::lock_guard guard(pool.lock_);
            pool.idle_.push_back(std::move(engine));
            pool.returned_.notify_one();
        }
    } give_back{*this, engine};
    return engine->ocr_fields(image_bytes, fields);
}

}  // namespace tavilo
