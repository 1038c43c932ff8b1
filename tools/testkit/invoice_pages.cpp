#include "testkit/invoice_pages.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <tuple>

#include "core/intake/mupdf_context.h"
#include "core/intake/vips_init.h"
#include "testkit/printed_numbers.h"
#include "testkit/vips_make.h"

namespace tavilo::testkit {
namespace {

namespace fs = std::filesystem;

std::string markup_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

InvoiceTruth five(std::optional<std::string> issue_date, std::optional<std::string> vendor,
                  std::optional<std::string> subject, std::optional<long long> total,
                  std::optional<long long> tax) {
    InvoiceTruth truth;
    truth.issue_date = std::move(issue_date);
    truth.vendor = std::move(vendor);
    truth.subject = std::move(subject);
    truth.total_amount = total;
    truth.tax_amount = tax;
    return truth;
}

// Collects a sheet's pieces in reading order.
class Sheet {
  public:
    Sheet(std::string name, int width, int height) {
        sheet_.name = std::move(name);
        sheet_.width = width;
        sheet_.height = height;
    }
    Sheet& text(int x, int y, std::string text, double points = 10.5, std::string field = {},
                bool bold = false) {
        sheet_.pieces.push_back(
            {std::move(text), x, y, points, bold, false, std::move(field), {}, false});
        return *this;
    }
    Sheet& right(int x, int y, std::string text, double points = 10.5, std::string field = {},
                 bool bold = false) {
        sheet_.pieces.push_back(
            {std::move(text), x, y, points, bold, true, std::move(field), {}, false});
        return *this;
    }
    Sheet& rule(int left, int top, int right, int bottom) {
        sheet_.rules.push_back({left, top, right, bottom});
        return *this;
    }
    InvoiceTruth& truth() { return sheet_.truth; }
    InvoiceSheet done() { return std::move(sheet_); }

  private:
    InvoiceSheet sheet_;
};

// An item table: header, ruled rows (name, quantity, unit price, amount), from y down.
int item_table(Sheet& s, int y, const std::vector<std::tuple<std::string, int, long long>>& items,
               const std::string& yen = "") {
    s.rule(200, y - 20, 2280, y - 16);
    s.text(220, y, "品名").text(1300, y, "数量").text(1560, y, "単価").text(1980, y, "金額");
    y += 70;
    s.rule(200, y - 12, 2280, y - 9);
    for (const auto& [name, count, price] : items) {
        s.text(220, y, name);
        s.right(1400, y, std::to_string(count));
        s.right(1760, y, yen + grouped(price));
        s.right(2260, y, yen + grouped(price * count));
        y += 70;
        s.rule(200, y - 12, 2280, y - 10);
    }
    return y + 30;
}

InvoiceSheet reiwa_invoice() {
    Sheet s("invoice_reiwa", 2480, 3508);
    s.text(200, 220, "株式会社サンプル商事 御中", 14);
    s.text(1040, 360, "請 求 書", 24, {}, true);
    s.text(1600, 560, "発行日").text(1850, 560, "令和7年3月15日", 10.5, "issue_date");
    s.text(1600, 630, "請求書番号").text(1850, 630, "INV-0315");
    s.text(1600, 760, "有限会社テスト工業", 13, "vendor", true);
    s.text(1600, 850, "〒100-0001 東京都千代田区千代田1-2-3");
    s.text(1600, 910, "TEL 03-1234-5678");
    s.text(1600, 970, "登録番号 T1234567890123");
    s.text(200, 900, "下記のとおりご請求申し上げます。");
    s.text(200, 1040, "件名：").text(400, 1040, "事務用品一式", 10.5, "subject");
    s.text(200, 1180, "ご請求金額", 14).text(620, 1170, "¥13,200-", 16, "total_amount", true);
    s.text(1000, 1180, "(税込)", 12);
    s.rule(200, 1270, 1240, 1274);
    int y = item_table(s, 1420,
                       {{"コピー用紙 A4 500枚", 5, 1000},
                        {"ボールペン 黒 10本入", 4, 1500},
                        {"クリアファイル", 2, 500}});
    s.text(1560, y, "小計").right(2260, y, "12,000");
    s.text(1560, y + 70, "消費税(10%)").right(2260, y + 70, "1,200", 10.5, "tax_amount");
    s.text(1560, y + 140, "合計", 10.5, {}, true)
        .right(2260, y + 140, "13,200", 10.5, "total_amount", true);
    s.text(200, y + 300, "お支払期限").text(480, y + 300, "2025年4月30日");
    s.text(200, y + 370, "振込先 みずほ銀行 丸の内支店 普通 1234567");
    s.truth() = five("2025-03-15", "有限会社テスト工業", "事務用品一式", 13200, 1200);
    return s.done();
}

InvoiceSheet slash_invoice() {
    Sheet s("invoice_slash", 2480, 3508);
    s.text(1040, 240, "請求書", 24, {}, true);
    s.text(200, 420, "山田 太郎 様", 14);
    s.text(1650, 420, "請求日").text(1880, 420, "2026/01/05", 10.5, "issue_date");
    s.text(1650, 560, "合同会社みどり企画", 13, "vendor", true);
    s.text(1650, 650, "〒530-0001 大阪府大阪市北区梅田2-4-9");
    s.text(1650, 710, "登録番号：T9876543210987");
    s.text(200, 820, "件名：").text(400, 820, "3月分 保守サービス料", 10.5, "subject");
    s.text(200, 960, "合計金額", 14).text(560, 950, "55,000円", 16, "total_amount", true);
    s.text(900, 960, "（税込）", 12);
    int y = item_table(s, 1200, {{"サーバー保守 3月分", 1, 30000}, {"サポート対応", 2, 10000}});
    s.text(1560, y, "小計").right(2260, y, "50,000円");
    s.text(1560, y + 70, "消費税額").right(2260, y + 70, "5,000円", 10.5, "tax_amount");
    s.text(1560, y + 140, "合計").right(2260, y + 140, "55,000円", 10.5, "total_amount");
    s.text(200, y + 300, "支払期限").text(440, y + 300, "2026年2月28日");
    s.truth() = five("2026-01-05", "合同会社みどり企画", "3月分 保守サービス料", 55000, 5000);
    return s.done();
}

InvoiceSheet reduced_rate_receipt() {
    Sheet s("receipt_8pct", 1748, 1240);
    s.text(700, 80, "領収書", 22, {}, true);
    s.text(1250, 110, "2026-1-5", 10.5, "issue_date");
    s.text(120, 250, "株式会社ABCシステムズ 様", 13);
    s.rule(120, 330, 1000, 334);
    s.text(300, 400, "¥1,080-", 22, "total_amount", true);
    s.text(120, 560, "但し").text(260, 560, "お品代として", 10.5, "subject");
    s.text(120, 640, "内消費税").text(360, 640, "¥80", 10.5, "tax_amount").text(520, 640, "(8%)");
    s.text(120, 720, "上記正に領収いたしました");
    s.text(1050, 860, "株式会社ミナト商店", 12, "vendor", true);
    s.text(1050, 940, "東京都港区芝浦3-1-1");
    s.text(1050, 1000, "登録番号 T1111222233334");
    s.truth() = five("2026-01-05", "株式会社ミナト商店", "お品代として", 1080, 80);
    return s.done();
}

InvoiceSheet register_receipt() {
    Sheet s("register_receipt", 1000, 2300);
    s.text(140, 100, "合資会社ひかり書店", 13, "vendor", true);
    s.text(140, 190, "登録番号 T5555666677778");
    s.text(140, 250, "TEL 045-123-4567");
    s.text(140, 360, "令和元年5月1日", 10.5, "issue_date").text(600, 360, "14:32");
    s.rule(100, 440, 900, 443);
    s.text(140, 480, "文庫本").right(880, 480, "¥1,320");
    s.text(140, 550, "雑誌").right(880, 550, "¥880");
    s.rule(100, 630, 900, 633);
    s.text(140, 670, "合計", 12, {}, true)
        .right(880, 670, full_width("￥2,200"), 12, "total_amount", true);
    s.text(140, 750, "(内消費税等").right(880, 750, "¥200)", 10.5, "tax_amount");
    s.text(140, 830, "お預り").right(880, 830, "¥3,000");
    s.text(140, 900, "お釣り").right(880, 900, "¥800");
    s.text(140, 1040, "ありがとうございました");
    s.truth() = five("2019-05-01", "合資会社ひかり書店", std::nullopt, 2200, 200);
    return s.done();
}

InvoiceSheet unlabelled_dates() {
    Sheet s("two_dates", 2480, 3508);
    s.text(1040, 240, "御 請 求 書", 24, {}, true);
    s.text(1850, 400, "2026年1月20日");
    s.text(200, 420, "有限会社テスト工業", 14);
    s.text(200, 500, "御中", 14);
    s.text(1650, 560, "株式会社ABCシステムズ", 13, "vendor", true);
    s.text(1650, 650, "〒220-0012 神奈川県横浜市西区みなとみらい2-2-1");
    s.text(200, 760, "品名 ソフトウェア利用料", 10.5);
    s.text(200, 900, "ご請求金額", 14).text(620, 890, "¥33,000", 16, "total_amount", true);
    s.text(200, 1040, "うち消費税").text(520, 1040, "¥3,000", 10.5, "tax_amount");
    s.text(200, 1180, "2026年2月10日までにお振込みください");
    s.text(200, 1320, "作業完了").text(480, 1320, "2026年1月18日");
    s.truth() = five("2026-01-20", "株式会社ABCシステムズ", "ソフトウェア利用料", 33000, 3000);
    return s.done();
}

// ---- Varied invoices for the evaluation ----

const char* const VENDOR_NAMES[] = {
    "株式会社サンプル商事", "有限会社テスト工業", "合同会社みどり企画",   "株式会社ミナト商店",
    "合資会社ひかり書店",   "株式会社北斗物流",   "株式会社青葉システム", "有限会社さくら印刷",
    "株式会社東和電機",     "合同会社つばさ設計"};
const char* const CUSTOMERS[] = {"株式会社山田製作所 御中", "佐藤 花子 様", "株式会社中央建設 御中",
                                 "鈴木商店 御中", "田中 一郎 様"};
const char* const SUBJECTS[] = {"事務用品一式", "3月分 保守サービス料", "ソフトウェア利用料",
                                "配送料",       "コピー用紙 A4 10箱",   "ホームページ制作費",
                                "会議室利用料", "清掃業務委託料"};
const char* const ITEMS[] = {"コピー用紙", "トナー", "ボールペン", "ファイル", "封筒",
                             "作業費",     "出張費", "設定作業",   "部品代",   "送料"};
const char* const CITIES[] = {"東京都新宿区西新宿2-8-1", "大阪府大阪市中央区本町1-4-5",
                              "愛知県名古屋市中区栄3-6-1", "福岡県福岡市博多区博多駅前2-1-1"};

class Dice {
  public:
    explicit Dice(unsigned seed) : engine_(seed * 2654435761u + 12345u) {}
    int between(int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(engine_);
    }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(engine_) < p; }
    template <typename T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[static_cast<std::size_t>(between(0, static_cast<int>(N) - 1))];
    }

  private:
    std::mt19937 engine_;
};

std::string printed_date(Dice& dice, int y, int m, int d) {
    // Reiwa began on 1 May 2019; Heisei ran until the day before.
    const bool reiwa = y * 100 + m >= 201905;
    const std::string era_year = std::to_string(reiwa ? y - 2018 : y - 1988);
    switch (dice.between(0, 4)) {
        case 0:
            return std::to_string(y) + "年" + std::to_string(m) + "月" + std::to_string(d) + "日";
        case 1:
            return std::to_string(y) + "/" + two(m) + "/" + two(d);
        case 2:
            return std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d);
        case 3:
            return (reiwa ? "R" : "H") + era_year + "." + std::to_string(m) + "." +
                   std::to_string(d);
        default:
            return (reiwa ? "令和" : "平成") + era_year + "年" + std::to_string(m) + "月" +
                   std::to_string(d) + "日";
    }
}

std::string printed_amount(Dice& dice, long long amount, bool big) {
    switch (dice.between(0, big ? 3 : 2)) {
        case 0:
            return "¥" + grouped(amount);
        case 1:
            return grouped(amount) + "円";
        case 2:
            return grouped(amount);
        default:
            return "¥" + grouped(amount) + "-";
    }
}

InvoiceSheet varied_a4(Dice& dice, unsigned seed) {
    Sheet s("varied_" + std::to_string(seed), 2480, 3508);
    const int year = dice.between(2019, 2026), month = dice.between(1, 12),
              day = dice.between(1, 28);
    const std::string vendor = dice.pick(VENDOR_NAMES);
    const std::string subject = dice.pick(SUBJECTS);
    const int rate = dice.chance(0.8) ? 10 : 8;
    std::vector<std::tuple<std::string, int, long long>> items;
    long long net = 0;
    for (int i = 0, n = dice.between(1, 4); i < n; ++i) {
        const long long price = dice.between(1, 400) * 100LL;
        const int count = dice.between(1, 9);
        items.emplace_back(dice.pick(ITEMS), count, price);
        net += price * count;
    }
    const long long tax = net * rate / 100;
    const long long total = net + tax;
    const int dx = dice.between(-40, 40), dy = dice.between(-40, 60);

    s.text(1040 + dx, 240 + dy, dice.chance(0.5) ? "請求書" : "御請求書", 24, {}, true);
    s.text(200 + dx, 420 + dy, dice.pick(CUSTOMERS), 14);
    const char* date_label = dice.chance(0.5) ? "発行日" : dice.chance(0.5) ? "請求日" : "日付";
    s.text(1600 + dx, 420 + dy, date_label)
        .text(1850 + dx, 420 + dy, printed_date(dice, year, month, day), 10.5, "issue_date");
    const int vy = 560 + dy;
    s.text(1600 + dx, vy, vendor, 13, "vendor", true);
    s.text(1600 + dx, vy + 90, dice.pick(CITIES));
    if (dice.chance(0.7))
        s.text(1600 + dx, vy + 150,
               "登録番号 T" + std::to_string(dice.between(1000000, 9999999)) +
                   std::to_string(dice.between(100000, 999999)));
    const char* subject_label = dice.chance(0.6) ? "件名：" : "件名";
    s.text(200 + dx, 860 + dy, subject_label).text(420 + dx, 860 + dy, subject, 10.5, "subject");
    const char* total_label = dice.chance(0.5) ? "ご請求金額" : "合計金額";
    s.text(200 + dx, 1000 + dy, total_label, 14)
        .text(620 + dx, 990 + dy, printed_amount(dice, total, true), 16, "total_amount", true);
    s.text(1000 + dx, 1000 + dy, "(税込)", 12);
    int y = item_table(s, 1250 + dy, items);
    s.text(1560, y, "小計").right(2260, y, grouped(net));
    const std::string tax_label =
        dice.chance(0.5) ? "消費税(" + std::to_string(rate) + "%)" : "消費税額";
    s.text(1560, y + 70, tax_label).right(2260, y + 70, grouped(tax), 10.5, "tax_amount");
    s.text(1560, y + 140, "合計").right(2260, y + 140, grouped(total), 10.5, "total_amount");
    if (dice.chance(0.6)) {
        const int due_month = month % 12 + 1;
        s.text(200, y + 300, "お支払期限")
            .text(480, y + 300, printed_date(dice, year + (month == 12), due_month, 28));
    }
    s.truth() = five(iso(year, month, day), vendor, subject, total, tax);
    return s.done();
}

InvoiceSheet varied_receipt(Dice& dice, unsigned seed) {
    Sheet s("varied_" + std::to_string(seed), 1000, 2300);
    const int year = dice.between(2019, 2026), month = dice.between(1, 12),
              day = dice.between(1, 28);
    const std::string vendor = dice.pick(VENDOR_NAMES);
    const int rate = dice.chance(0.6) ? 10 : 8;
    s.text(140, 100, vendor, 13, "vendor", true);
    s.text(140, 190,
           "登録番号 T" + std::to_string(dice.between(1000000, 9999999)) +
               std::to_string(dice.between(100000, 999999)));
    s.text(140, 260,
           "TEL 03-" + std::to_string(dice.between(1000, 9999)) + "-" +
               std::to_string(dice.between(1000, 9999)));
    s.text(140, 360, printed_date(dice, year, month, day), 10.5, "issue_date")
        .text(640, 360, two(dice.between(9, 20)) + ":" + two(dice.between(0, 59)));
    s.rule(100, 440, 900, 443);
    long long total = 0;
    int y = 480;
    for (int i = 0, n = dice.between(1, 4); i < n; ++i) {
        const long long price = dice.between(1, 300) * 10LL;
        s.text(140, y, dice.pick(ITEMS)).right(880, y, "¥" + grouped(price));
        total += price;
        y += 70;
    }
    s.rule(100, y + 10, 900, y + 13);
    y += 50;
    const long long tax = total * rate / (100 + rate);
    std::string total_text = "¥" + grouped(total);
    if (dice.chance(0.3)) total_text = full_width("￥" + grouped(total));
    s.text(140, y, "合計", 12, {}, true).right(880, y, total_text, 12, "total_amount", true);
    s.text(140, y + 80, "(内消費税等")
        .right(880, y + 80, "¥" + grouped(tax) + ")", 10.5, "tax_amount");
    const long long paid = (total / 1000 + 1) * 1000;
    s.text(140, y + 160, "お預り").right(880, y + 160, "¥" + grouped(paid));
    s.text(140, y + 230, "お釣り").right(880, y + 230, "¥" + grouped(paid - total));
    s.truth() = five(iso(year, month, day), vendor, std::nullopt, total, tax);
    return s.done();
}

VipsArrayDouble* doubles(std::initializer_list<double> values) {
    return vips_array_double_new(values.begin(), static_cast<int>(values.size()));
}

}  // namespace

Json InvoiceTruth::to_json() const {
    Json out = Json::object();
    out.set("issue_date", issue_date ? Json(*issue_date) : Json());
    out.set("vendor", vendor ? Json(*vendor) : Json());
    out.set("subject", subject ? Json(*subject) : Json());
    out.set("total_amount", total_amount ? Json(*total_amount) : Json());
    out.set("tax_amount", tax_amount ? Json(*tax_amount) : Json());
    auto number = [](const std::optional<long long>& value) {
        return value ? Json(*value) : Json();
    };
    if (by_rate) {
        out.set("registration_number", registration_number ? Json(*registration_number) : Json());
        out.set("amount_10", number(amount_10));
        out.set("tax_10", number(tax_10));
        out.set("amount_8", number(amount_8));
        out.set("tax_8", number(tax_8));
    }
    if (!kind.empty()) {
        out.set("kind", kind);
        out.set("receipts", receipts);
    }
    return out;
}

std::vector<InvoiceSheet> sample_invoices() {
    return {reiwa_invoice(), slash_invoice(), reduced_rate_receipt(), register_receipt(),
            unlabelled_dates()};
}

InvoiceSheet varied_invoice(unsigned seed) {
    Dice dice(seed);
    return dice.chance(0.7) ? varied_a4(dice, seed) : varied_receipt(dice, seed);
}

DrawnPage draw_invoice(const InvoiceSheet& sheet) {
    ensure_vips();
    DrawnPage page;
    page.width = sheet.width;
    page.height = sheet.height;
    // Ink coverage, drawn in place: 0 is bare paper.
    const VipsRef blank = vips_make(
        [&](VipsImage** out) { return vips_black(out, sheet.width, sheet.height, nullptr); });
    const VipsRef ink = vips_make([&](VipsImage** out) {
        VipsImage* bytes = nullptr;
        if (vips_cast_uchar(blank.get(), &bytes, nullptr)) return -1;
        *out = vips_image_copy_memory(bytes);
        g_object_unref(bytes);
        return *out ? 0 : -1;
    });
    for (const TextPiece& piece : sheet.pieces) {
        char size[16];
        std::snprintf(size, sizeof size, "%g", piece.points);
        const std::string font = (piece.family.empty() ? "Noto Sans CJK JP" : piece.family) +
                                 (piece.bold ? " Bold " : " ") + size;
        std::string markup = markup_escaped(piece.text);
        if (piece.vertical) {
            // One character a line: upright glyphs in a column.
            std::string column;
            for (std::size_t i = 0; i < markup.size();) {
                std::size_t length = 1;
                const unsigned char lead = static_cast<unsigned char>(markup[i]);
                if (lead >= 0xF0)
                    length = 4;
                else if (lead >= 0xE0)
                    length = 3;
                else if (lead >= 0xC0)
                    length = 2;
                if (markup[i] == '&') length = markup.find(';', i) - i + 1;
                column += (column.empty() ? "" : "\n") + markup.substr(i, length);
                i += length;
            }
            markup = column;
        }
        const VipsRef mask = vips_make([&](VipsImage** out) {
            return vips_text(out, markup.c_str(), "font", font.c_str(), "dpi", 300, "align",
                             piece.vertical ? VIPS_ALIGN_CENTRE : VIPS_ALIGN_LOW, nullptr);
        });
        const int width = vips_image_get_width(mask.get());
        const int height = vips_image_get_height(mask.get());
        const int left = piece.right_aligned ? piece.x - width : piece.x;
        if (vips_draw_image(ink.get(), mask.get(), left, piece.y, "mode", VIPS_COMBINE_MODE_ADD,
                            nullptr))
            throw std::runtime_error(vips_error_buffer());
        if (!piece.field.empty())
            page.value_boxes[piece.field].push_back(
                {left, piece.y, left + width, piece.y + height});
    }
    for (const PixelRect& rule : sheet.rules) {
        double full = 255;
        if (vips_draw_rect(ink.get(), &full, 1, rule.left, rule.top, rule.right - rule.left,
                           rule.bottom - rule.top, "fill", TRUE, nullptr))
            throw std::runtime_error(vips_error_buffer());
    }
    const VipsRef paper =
        vips_make([&](VipsImage** out) { return vips_invert(ink.get(), out, nullptr); });
    void* buffer = nullptr;
    std::size_t size = 0;
    if (vips_pngsave_buffer(paper.get(), &buffer, &size, "compression", 6, nullptr))
        throw std::runtime_error(vips_error_buffer());
    page.bytes = take_vips_bytes(buffer, size);
    return page;
}

DrawnPage photographed(const DrawnPage& page, double degrees, unsigned seed, int quality) {
    ensure_vips();
    const int w = page.width, h = page.height;
    const VipsRef grey = vips_make([&](VipsImage** out) {
        return vips_pngload_buffer(const_cast<char*>(page.bytes.data()), page.bytes.size(), out,
                                   nullptr);
    });
    // Turned about the centre, the output the same size as the page.
    const double turn = degrees * M_PI / 180.0;
    const double a = std::cos(turn), b = -std::sin(turn), c = std::sin(turn), d = std::cos(turn);
    const double cx = w / 2.0, cy = h / 2.0;
    const double odx = cx - (a * cx + b * cy), ody = cy - (c * cx + d * cy);
    VipsArrayInt* area = vips_array_int_newv(4, 0, 0, w, h);
    VipsArrayDouble* white = doubles({255.0});
    const VipsRef turned = vips_make([&](VipsImage** out) {
        return vips_affine(grey.get(), out, a, b, c, d, "oarea", area, "odx", odx, "ody", ody,
                           "background", white, nullptr);
    });
    vips_area_unref(VIPS_AREA(area));
    vips_area_unref(VIPS_AREA(white));
    const VipsRef blurred =
        vips_make([&](VipsImage** out) { return vips_gaussblur(turned.get(), out, 1.1, nullptr); });
    // Light falling off toward one corner, as under a desk lamp.
    const VipsRef xyz = vips_make([&](VipsImage** out) { return vips_xyz(out, w, h, nullptr); });
    const VipsRef x =
        vips_make([&](VipsImage** out) { return vips_extract_band(xyz.get(), out, 0, nullptr); });
    const VipsRef y =
        vips_make([&](VipsImage** out) { return vips_extract_band(xyz.get(), out, 1, nullptr); });
    const VipsRef fx = vips_make(
        [&](VipsImage** out) { return vips_linear1(x.get(), out, -0.16 / w, 1.0, nullptr); });
    const VipsRef fy = vips_make(
        [&](VipsImage** out) { return vips_linear1(y.get(), out, -0.10 / h, 0.0, nullptr); });
    const VipsRef light =
        vips_make([&](VipsImage** out) { return vips_add(fx.get(), fy.get(), out, nullptr); });
    const VipsRef lit = vips_make(
        [&](VipsImage** out) { return vips_multiply(blurred.get(), light.get(), out, nullptr); });
    const VipsRef noise = vips_make([&](VipsImage** out) {
        return vips_gaussnoise(out, w, h, "sigma", 7.0, "mean", 0.0, "seed", int(seed), nullptr);
    });
    const VipsRef noisy =
        vips_make([&](VipsImage** out) { return vips_add(lit.get(), noise.get(), out, nullptr); });
    // Warm paper: less blue than red.
    VipsImage* bands[3] = {noisy.get(), noisy.get(), noisy.get()};
    const VipsRef rgb =
        vips_make([&](VipsImage** out) { return vips_bandjoin(bands, out, 3, nullptr); });
    double tint[3] = {1.0, 0.97, 0.90}, none[3] = {0, 0, 0};
    const VipsRef warm = vips_make(
        [&](VipsImage** out) { return vips_linear(rgb.get(), out, tint, none, 3, nullptr); });
    const VipsRef bytes =
        vips_make([&](VipsImage** out) { return vips_cast_uchar(warm.get(), out, nullptr); });
    const VipsRef srgb = vips_make([&](VipsImage** out) {
        return vips_copy(bytes.get(), out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
    });
    void* buffer = nullptr;
    std::size_t size = 0;
    if (vips_jpegsave_buffer(srgb.get(), &buffer, &size, "Q", quality, nullptr))
        throw std::runtime_error(vips_error_buffer());

    DrawnPage photo;
    photo.bytes = take_vips_bytes(buffer, size);
    photo.width = w;
    photo.height = h;
    for (const auto& [field, boxes] : page.value_boxes) {
        for (const PixelRect& box : boxes) {
            double left = 1e9, top = 1e9, right = -1e9, bottom = -1e9;
            for (double px : {double(box.left), double(box.right)}) {
                for (double py : {double(box.top), double(box.bottom)}) {
                    const double tx = a * px + b * py + odx, ty = c * px + d * py + ody;
                    left = std::min(left, tx), right = std::max(right, tx);
                    top = std::min(top, ty), bottom = std::max(bottom, ty);
                }
            }
            photo.value_boxes[field].push_back({int(std::floor(left)), int(std::floor(top)),
                                                int(std::ceil(right)), int(std::ceil(bottom))});
        }
    }
    return photo;
}

DrawnPage rescaled(const DrawnPage& page, double scale) {
    ensure_vips();
    const VipsRef in = vips_make([&](VipsImage** out) {
        *out = vips_image_new_from_buffer(page.bytes.data(), page.bytes.size(), "", nullptr);
        return *out ? 0 : -1;
    });
    const VipsRef small = vips_make([&](VipsImage** out) {
        return vips_resize(in.get(), out, scale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr);
    });
    void* buffer = nullptr;
    std::size_t size = 0;
    if (vips_pngsave_buffer(small.get(), &buffer, &size, "compression", 6, nullptr))
        throw std::runtime_error(vips_error_buffer());
    DrawnPage out;
    out.bytes = take_vips_bytes(buffer, size);
    out.width = vips_image_get_width(small.get());
    out.height = vips_image_get_height(small.get());
    for (const auto& [field, boxes] : page.value_boxes)
        for (const PixelRect& box : boxes)
            out.value_boxes[field].push_back({int(box.left * scale), int(box.top * scale),
                                              int(std::ceil(box.right * scale)),
                                              int(std::ceil(box.bottom * scale))});
    return out;
}

void write_image_pdf(const std::string& image_bytes, int dpi, const fs::path& out_path) {
    if (out_path.has_parent_path()) fs::create_directories(out_path.parent_path());
    const std::string file = mupdf_file_name(out_path);
    MupdfContext context;
    fz_context* ctx = context.get();
    pdf_document* doc = nullptr;
    fz_buffer* buffer = nullptr;
    fz_image* image = nullptr;
    pdf_obj* resources = nullptr;
    pdf_obj* page_obj = nullptr;
    std::string failure;
    fz_var(doc);
    fz_var(buffer);
    fz_var(image);
    fz_var(resources);
    fz_var(page_obj);
    fz_try(ctx) {
        doc = pdf_create_document(ctx);
        buffer = fz_new_buffer_from_copied_data(
            ctx, reinterpret_cast<const unsigned char*>(image_bytes.data()), image_bytes.size());
        image = fz_new_image_from_buffer(ctx, buffer);
        fz_drop_buffer(ctx, buffer);
        buffer = nullptr;
        const float width_pt = image->w * 72.0f / dpi, height_pt = image->h * 72.0f / dpi;
        resources = pdf_new_dict(ctx, doc, 1);
        pdf_obj* xobjects = pdf_dict_put_dict(ctx, resources, PDF_NAME(XObject), 1);
        pdf_dict_puts_drop(ctx, xobjects, "Im0", pdf_add_image(ctx, doc, image));
        char content[128];
        std::snprintf(content, sizeof content, "q %.3f 0 0 %.3f 0 0 cm /Im0 Do Q\n", width_pt,
                      height_pt);
        buffer = fz_new_buffer_from_copied_data(
            ctx, reinterpret_cast<const unsigned char*>(content), std::strlen(content));
        page_obj =
            pdf_add_page(ctx, doc, fz_make_rect(0, 0, width_pt, height_pt), 0, resources, buffer);
        pdf_insert_page(ctx, doc, -1, page_obj);
        pdf_write_options options = pdf_default_write_options;
        options.do_compress = 1;
        pdf_save_document(ctx, doc, file.c_str(), &options);
    }
    fz_always(ctx) {
        pdf_drop_obj(ctx, page_obj);
        pdf_drop_obj(ctx, resources);
        fz_drop_image(ctx, image);
        fz_drop_buffer(ctx, buffer);
        pdf_drop_document(ctx, doc);
    }
    fz_catch(ctx) { failure = std::string("MuPDF: ") + fz_caught_message(ctx); }
    if (!failure.empty()) throw std::runtime_error("cannot write an invoice PDF: " + failure);
}

}  // namespace tavilo::testkit
