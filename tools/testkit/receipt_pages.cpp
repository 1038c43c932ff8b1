#include "testkit/receipt_pages.h"

#include <algorithm>
#include <random>
#include <vector>

#include "testkit/printed_numbers.h"

namespace tavilo::testkit {
namespace {

// 300 dpi: a character of p points is p / 72 inch wide.
int glyph_px(double points) { return int(points * 300 / 72); }

int chars_of(const std::string& text) {
    int n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Width of a text in pixels, ASCII as half a character.
int width_of(const std::string& text, double points) {
    int halves = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80) continue;
        halves += c < 0x80 ? 1 : 2;
    }
    return halves * glyph_px(points) / 2;
}

class Dice {
  public:
    Dice(unsigned seed, ReceiptMix mix)
        : engine_(seed * 2246822519u + (mix == ReceiptMix::HeldOut ? 977u : 31u)),
          held_out_(mix == ReceiptMix::HeldOut) {}
    int between(int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(engine_);
    }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(engine_) < p; }
    // One of the first `tuning` entries in the tuning mix; any entry in the held-out mix.
    template <std::size_t N>
    const char* pick(const char* const (&items)[N], std::size_t tuning = N) {
        const std::size_t n = held_out_ ? N : std::min(tuning, N);
        return items[std::size_t(between(0, int(n) - 1))];
    }
    bool held_out() const { return held_out_; }

  private:
    std::mt19937 engine_;
    bool held_out_;
};

class Page {
  public:
    Page(std::string name, int width, int height) {
        sheet_.name = std::move(name);
        sheet_.width = width;
        sheet_.height = height;
    }
    TextPiece& text(int x, int y, std::string text, double points, std::string field = {}) {
        TextPiece piece;
        piece.text = std::move(text);
        piece.x = x;
        piece.y = y;
        piece.points = points;
        piece.field = std::move(field);
        piece.family = family_;
        sheet_.pieces.push_back(std::move(piece));
        return sheet_.pieces.back();
    }
    TextPiece& right(int x, int y, std::string text, double points, std::string field = {}) {
        TextPiece& piece = this->text(x, y, std::move(text), points, std::move(field));
        piece.right_aligned = true;
        return piece;
    }
    TextPiece& centred(int middle, int y, std::string text, double points, std::string field = {}) {
        const int x = std::max(20, middle - width_of(text, points) / 2);
        return this->text(x, y, std::move(text), points, std::move(field));
    }
    void rule(int left, int top, int right, int bottom) {
        sheet_.rules.push_back({left, top, right, bottom});
    }
    void family(std::string name) { family_ = std::move(name); }
    InvoiceSheet& sheet() { return sheet_; }

  private:
    InvoiceSheet sheet_;
    std::string family_;
};

// ---- What shops are called and sell ----

const char* const SUPERMARKETS[] = {"フレッシュマートみのり", "スーパーあおば",
                                    "食品館まるやま",         "いちば屋",
                                    "生鮮市場こだま",         "マルシェひなた"};
const char* const DRUGSTORES[] = {"ドラッグひまわり", "くすりのミドリ", "さくら薬局",
                                  "ヘルスケアあさひ", "ドラッグストアつばき"};
const char* const CAFES[] = {"珈琲館もみじ", "喫茶こもれび", "カフェ ソレイユ", "珈琲屋 灯",
                             "ベーカリーカフェ麦の穂"};
const char* const STATIONS[] = {"駅なか売店 はやて", "ステーションマート", "駅弁の松風",
                                "えきまえベーカリー", "キヨスク風の売店 つばめ"};
const char* const RESTAURANTS[] = {"らーめん大黒", "そば処やまと", "定食屋はなまる", "寿司 いさり",
                                   "洋食キッチン欧風亭"};
const char* const BRANCHES[] = {"新宿駅前店",   "本店",       "渋谷店",       "梅田駅店",
                                "博多駅南口店", "横浜西口店", "名古屋栄店",   "仙台駅東口店",
                                "札幌大通店",   "京都四条店", "川崎駅西口店", "天神店",
                                "なんば店",     "大宮駅店"};
const char* const STREETS[] = {"東京都新宿区西新宿1-5-2",      "大阪府大阪市北区梅田3-1-1",
                               "神奈川県横浜市西区南幸2-16-1", "福岡県福岡市中央区天神2-11-3",
                               "愛知県名古屋市中区栄3-4-5",    "宮城県仙台市青葉区中央1-1-1",
                               "北海道札幌市中央区大通西3-7",  "京都府京都市下京区四条通烏丸東入"};
const char* const REDUCED_ITEMS[] = {
    "おにぎり 鮭", "牛乳 1L",   "食パン 6枚",   "バナナ",       "緑茶 500ml",      "幕の内弁当",
    "ヨーグルト",  "卵 10個入", "豆腐",         "サンドイッチ", "コーヒー豆 200g", "クロワッサン",
    "りんご",      "カップ麺",  "チョコレート", "ミネラル水"};
const char* const STANDARD_ITEMS[] = {"レジ袋 L",     "ボールペン", "洗剤 詰替",   "ティッシュ 5箱",
                                      "歯ブラシ",     "乾電池 単3", "マスク 30枚", "ハンドソープ",
                                      "ばんそうこう", "目薬",       "文具セット",  "傘"};
const char* const EAT_IN_ITEMS[] = {"ブレンドコーヒー", "カフェラテ", "ケーキセット",
                                    "日替わり定食",     "ラーメン",   "ざるそば",
                                    "オムライス",       "紅茶",       "生ビール"};
const char* const STAFF[] = {"佐藤", "鈴木", "高橋", "田中", "伊藤", "渡辺", "山本", "中村"};
const char* const WEEKDAYS[] = {"日", "月", "火", "水", "木", "金", "土"};
const char* const COMPANIES[] = {"株式会社北斗物流",   "株式会社青葉システム", "有限会社さくら印刷",
                                 "株式会社東和電機",   "合同会社つばさ設計",   "株式会社みなと商事",
                                 "株式会社オフィス光", "有限会社丸福製作所"};
const char* const CUSTOMERS[] = {"株式会社山田製作所", "株式会社中央建設", "鈴木商店",
                                 "株式会社グリーン企画", "有限会社高橋工務店"};
const char* const SERVICES[] = {"システム保守料", "コピー用紙 A4", "ホームページ更新作業",
                                "配送料",         "会議用弁当",    "お茶 ペットボトル",
                                "清掃業務委託料", "事務用品一式",  "コーヒー豆 業務用",
                                "出張費",         "印刷費 チラシ", "菓子折り"};

// The wordings, the tuning mix's first and the held-out mix's extra ones last.
const char* const TOTAL_LABELS[] = {"合計",   "合計",     "合 計",     "お買上計",
                                    "お会計", "ご請求額", "お買上合計"};
constexpr std::size_t TUNING_TOTAL_LABELS = 4;
const char* const PAID_LABELS[] = {"お預り", "お預かり", "現金", "お預り金"};
constexpr std::size_t TUNING_PAID_LABELS = 3;
const char* const CHANGE_LABELS[] = {"お釣り", "お釣", "おつり", "釣銭"};
constexpr std::size_t TUNING_CHANGE_LABELS = 2;
const char* const REDUCED_NOTES[] = {"※印は軽減税率(8%)対象商品です", "※は軽減税率対象",
                                     "「※」は軽減税率適用商品", "※印の商品は軽減税率8%適用"};
constexpr std::size_t TUNING_REDUCED_NOTES = 2;

struct Item {
    std::string name;
    long long price;  // one piece, as printed (with tax on receipts that print prices with tax)
    int count;
    bool reduced;
};

// Tax of an amount with tax at rate %, rounded down as registers do.
long long tax_inside(long long with_tax, int rate) { return with_tax * rate / (100 + rate); }

std::string registration(Dice& dice) {
    return "T" + std::to_string(dice.between(1000000, 9999999)) +
           std::to_string(dice.between(100000, 999999));
}

struct ShopDate {
    int year, month, day;
};

ShopDate some_date(Dice& dice) {
    return {dice.between(2023, 2026), dice.between(1, 12), dice.between(1, 28)};
}

std::string receipt_date(Dice& dice, const ShopDate& d) {
    const std::string weekday =
        std::string("(") + WEEKDAYS[(d.year + d.month * 3 + d.day) % 7] + ")";
    const std::string time = two(dice.between(8, 21)) + ":" + two(dice.between(0, 59));
    switch (dice.between(0, dice.held_out() ? 4 : 3)) {
        case 0:
            return std::to_string(d.year) + "年" + std::to_string(d.month) + "月" +
                   std::to_string(d.day) + "日" + weekday + " " + time;
        case 1:
            return std::to_string(d.year) + "/" + two(d.month) + "/" + two(d.day) + weekday + " " +
                   time;
        case 2:
            return std::to_string(d.year) + "-" + two(d.month) + "-" + two(d.day) + " " + time;
        case 3:
            return "令和" + std::to_string(d.year - 2018) + "年" + std::to_string(d.month) + "月" +
                   std::to_string(d.day) + "日 " + time;
        default:
            return std::to_string(d.year) + "." + two(d.month) + "." + two(d.day) + " " + time;
    }
}

std::string yen(long long value, int style) {
    switch (style) {
        case 0:
            return "¥" + grouped(value);
        case 1:
            return "￥" + grouped(value);
        default:
            return grouped(value);
    }
}

}  // namespace

InvoiceSheet register_receipt_page(unsigned seed, ReceiptMix mix, int wanted_items) {
    Dice dice(seed, mix);
    const int kind = dice.between(0, 4);
    const char* brand = kind == 0   ? dice.pick(SUPERMARKETS)
                        : kind == 1 ? dice.pick(DRUGSTORES)
                        : kind == 2 ? dice.pick(CAFES)
                        : kind == 3 ? dice.pick(STATIONS)
                                    : dice.pick(RESTAURANTS);
    const bool eat_in = kind == 2 || kind == 4;
    const std::string branch = dice.chance(0.85) ? dice.pick(BRANCHES) : "";
    const int width = std::vector<int>{720, 840, 960}[std::size_t(dice.between(0, 2))];
    const int margin = 40, right = width - margin, middle = width / 2;
    Page page("receipt_" + std::to_string(seed), width, 4000);
    if (dice.chance(0.5)) page.family("Noto Sans Mono CJK JP");
    const double body = width < 800 ? 8.5 : 9.5;
    int y = 60;

    // The header: the shop's name as its logo, the branch below or beside it.
    const double logo =
        std::min(18.0, (width - 2.0 * margin) / std::max(chars_of(brand), 1) / (300.0 / 72) * 0.95);
    const bool beside = !branch.empty() && dice.chance(0.3);
    if (beside && width_of(std::string(brand) + " " + branch, body + 2) < width - 2 * margin) {
        page.centred(middle, y, std::string(brand) + " " + branch, body + 2).bold = true;
        y += glyph_px(body + 2) + 40;
    } else {
        page.centred(middle, y, brand, logo).bold = true;
        y += glyph_px(logo) + 40;
        if (!branch.empty()) {
            page.centred(middle, y, branch, body + 1);
            y += glyph_px(body + 1) + 30;
        }
    }
    const int line = glyph_px(body) + 24;
    page.centred(middle, y, dice.pick(STREETS), body - 1);
    y += line;
    page.centred(middle, y,
                 "TEL " + std::to_string(dice.between(3, 99)) + "-" +
                     std::to_string(dice.between(1000, 9999)) + "-" +
                     std::to_string(dice.between(1000, 9999)),
                 body - 1);
    y += line;
    InvoiceTruth truth;
    truth.by_rate = true;
    if (dice.chance(0.85)) {
        const std::string number = registration(dice);
        truth.registration_number = number;
        if (dice.chance(0.7)) {
            page.centred(middle, y, "登録番号 " + number, body - 1);
        } else {
            page.centred(middle, y, "登録番号：" + number, body - 1);
        }
        y += line;
    }
    if (dice.chance(0.15)) {
        page.centred(middle, y, std::string("運営 ") + dice.pick(COMPANIES), body - 2);
        y += line;
    }
    y += 20;
    if (dice.chance(0.35)) {
        page.centred(middle, y, "領 収 書", body + 4).bold = true;
        y += glyph_px(body + 4) + 30;
    }
    const ShopDate date = some_date(dice);
    page.text(margin, y, receipt_date(dice, date), body, "issue_date");
    y += line;
    page.text(margin, y,
              "レジ" + two(dice.between(1, 9)) + "  担当 " + dice.pick(STAFF) + "  No." +
                  std::to_string(dice.between(1000, 9999)),
              body - 1);
    y += line + 10;
    page.rule(margin, y, right, y + 3);
    y += 30;

    // The items; a reduced-rate one marked ※ before or after its name.
    const bool outside = dice.chance(0.3);  // prices without tax, tax added below (外税)
    std::vector<Item> items;
    const int n = wanted_items > 0 ? wanted_items : dice.between(1, dice.chance(0.15) ? 18 : 6);
    for (int i = 0; i < n; ++i) {
        Item item;
        const bool reduced = eat_in ? dice.chance(0.2) : dice.chance(kind == 1 ? 0.4 : 0.7);
        item.reduced = reduced;
        item.name = reduced ? dice.pick(REDUCED_ITEMS)
                            : (eat_in ? dice.pick(EAT_IN_ITEMS) : dice.pick(STANDARD_ITEMS));
        item.price = dice.between(8, 160) * 10LL + (dice.chance(0.3) ? 8 : 0);
        item.count = dice.chance(0.2) ? dice.between(2, 4) : 1;
        items.push_back(item);
    }
    const bool mark_after = dice.chance(0.4);
    const int yen_style = dice.between(0, 2);
    for (const Item& item : items) {
        std::string name = item.name;
        if (item.reduced) name = mark_after ? name + " ※" : "※" + name;
        const long long amount = item.price * item.count;
        if (item.count > 1) {
            page.text(margin, y, name, body);
            y += line;
            page.text(margin + 60, y, std::to_string(item.count) + "コ × @" + grouped(item.price),
                      body - 1);
        } else {
            page.text(margin, y, name, body);
        }
        page.right(right, y, yen(amount, yen_style), body);
        y += line;
    }
    y += 10;
    page.rule(margin, y, right, y + 3);
    y += 30;

    long long sums[2] = {0, 0};  // 10 %, 8 %: as printed (with tax, or without when outside)
    int pieces = 0;
    for (const Item& item : items) {
        sums[item.reduced ? 1 : 0] += item.price * item.count;
        pieces += item.count;
    }
    long long with_tax[2], taxes[2];
    for (int r = 0; r < 2; ++r) {
        const int rate = r == 0 ? 10 : 8;
        if (outside) {
            taxes[r] = sums[r] * rate / 100;
            with_tax[r] = sums[r] + taxes[r];
        } else {
            taxes[r] = tax_inside(sums[r], rate);
            with_tax[r] = sums[r];
        }
    }
    const long long total = with_tax[0] + with_tax[1];
    const std::string subtotal_label = dice.chance(0.5) ? "小計" : "小 計";
    page.text(margin, y,
              subtotal_label + (dice.chance(0.4) ? "  " + std::to_string(pieces) + "点" : ""),
              body);
    page.right(right, y, yen(sums[0] + sums[1], yen_style), body);
    y += line;
    const int tax_form = dice.between(0, dice.held_out() ? 3 : 2);
    for (int r = 0; r < 2; ++r) {
        if (sums[r] == 0) continue;
        const std::string rate = r == 0 ? "10%" : "8%";
        if (outside) {
            page.text(margin, y, "外税" + rate + "対象", body);
            page.right(right, y, yen(sums[r], yen_style), body);
            y += line;
            page.text(margin, y, "外税" + rate, body);
            page.right(right, y, yen(taxes[r], yen_style), body);
            y += line;
            continue;
        }
        switch (tax_form) {
            case 0:  // (8%対象 ¥648) then (内消費税 ¥48)
                page.text(margin, y, "(" + rate + "対象", body);
                page.right(right, y, yen(sums[r], yen_style) + ")", body);
                y += line;
                page.text(margin, y, "(内消費税", body);
                page.right(right, y, yen(taxes[r], yen_style) + ")", body);
                y += line;
                break;
            case 1:  // 8%対象 ¥648 / 内消費税等 8% ¥48
                page.text(margin, y, rate + "対象", body);
                page.right(right, y, yen(sums[r], yen_style), body);
                y += line;
                page.text(margin, y, "内消費税等 " + rate, body);
                page.right(right, y, yen(taxes[r], yen_style), body);
                y += line;
                break;
            case 2:  // 内税8%対象額 / 内税額
                page.text(margin, y, "内税" + rate + "対象額", body);
                page.right(right, y, yen(sums[r], yen_style), body);
                y += line;
                page.text(margin, y, "(内税額 " + rate, body);
                page.right(right, y, yen(taxes[r], yen_style) + ")", body);
                y += line;
                break;
            default:  // one line: 8%対象 ¥648 (内税 ¥48)
                page.text(margin, y, rate + "対象 " + yen(sums[r], yen_style), body);
                page.right(right, y, "(内税 " + yen(taxes[r], yen_style) + ")", body);
                y += line;
                break;
        }
    }
    y += 10;
    const double big = body + (dice.chance(0.6) ? 4 : 2);
    page.text(margin, y, dice.pick(TOTAL_LABELS, TUNING_TOTAL_LABELS), big).bold = true;
    TextPiece& total_piece =
        page.right(right, y, yen(total, yen_style == 2 ? 0 : yen_style), big, "total_amount");
    total_piece.bold = true;
    y += glyph_px(big) + 40;
    if (dice.chance(0.8)) {
        const long long paid = dice.chance(0.3) ? total : (total / 1000 + 1) * 1000;
        page.text(margin, y, dice.pick(PAID_LABELS, TUNING_PAID_LABELS), body);
        page.right(right, y, yen(paid, yen_style), body);
        y += line;
        page.text(margin, y, dice.pick(CHANGE_LABELS, TUNING_CHANGE_LABELS), body);
        page.right(right, y, yen(paid - total, yen_style), body);
        y += line;
    } else {
        page.text(margin, y, dice.chance(0.5) ? "クレジット" : "電子マネー", body);
        page.right(right, y, yen(total, yen_style), body);
        y += line;
    }
    y += 30;
    if (sums[1] > 0) {
        page.text(margin, y, dice.pick(REDUCED_NOTES, TUNING_REDUCED_NOTES), body - 1.5);
        y += line;
    }
    page.centred(middle, y,
                 dice.chance(0.5) ? "ありがとうございました" : "またのご来店をお待ちしております",
                 body - 1);
    y += line + 80;

    InvoiceSheet sheet = std::move(page.sheet());
    sheet.height = y;
    truth.issue_date = iso(date.year, date.month, date.day);
    truth.vendor = branch.empty() ? std::string(brand) : std::string(brand) + " " + branch;
    truth.total_amount = total;
    truth.tax_amount = taxes[0] + taxes[1];
    if (sums[0] > 0) {
        truth.amount_10 = with_tax[0];
        truth.tax_10 = taxes[0];
    }
    if (sums[1] > 0) {
        truth.amount_8 = with_tax[1];
        truth.tax_8 = taxes[1];
    }
    sheet.truth = truth;
    return sheet;
}

InvoiceSheet business_invoice_page(unsigned seed, ReceiptMix mix) {
    Dice dice(seed + 7000, mix);
    Page page("invoice_" + std::to_string(seed), 2480, 3508);
    if (dice.chance(0.3)) page.family("Noto Serif CJK JP");
    const std::string customer = dice.pick(CUSTOMERS);
    const std::string vendor = dice.pick(COMPANIES);
    const ShopDate date = some_date(dice);
    InvoiceTruth truth;
    truth.by_rate = true;

    // The addressee at the top left, the title in the middle, the issuer at the right.
    if (dice.chance(0.7)) {
        page.text(180, 330, customer + " 御中", 14);
    } else {
        page.text(180, 300, customer, 14);
        page.text(180, 380, "御中", 14);
    }
    page.rule(180, 440, 1150, 444);
    page.centred(1240, 150, dice.chance(0.6) ? "請 求 書" : "御請求書", 24).bold = true;
    page.text(1650, 320, "請求日", 10.5);
    page.text(1900, 320,
              std::to_string(date.year) + "年" + std::to_string(date.month) + "月" +
                  std::to_string(date.day) + "日",
              10.5, "issue_date");
    page.text(1650, 380, "請求番号", 10.5);
    page.text(1900, 380, "No. " + std::to_string(dice.between(10000, 99999)), 10.5);
    page.text(1650, 500, vendor, 12.5, "vendor").bold = true;
    page.text(1650, 580, dice.pick(STREETS), 9);
    page.text(1650, 630,
              "TEL 03-" + std::to_string(dice.between(1000, 9999)) + "-" +
                  std::to_string(dice.between(1000, 9999)),
              9);
    const std::string number = registration(dice);
    truth.registration_number = number;
    page.text(1650, 680, "登録番号 " + number, 9);
    page.text(180, 560, "下記のとおりご請求申し上げます。", 10.5);

    std::vector<Item> items;
    for (int i = 0, n = dice.between(2, 7); i < n; ++i) {
        Item item;
        item.reduced = dice.chance(0.3);
        item.name = item.reduced ? dice.pick(REDUCED_ITEMS) : dice.pick(SERVICES);
        item.price = dice.between(1, 400) * 100LL;
        item.count = dice.between(1, 12);
        items.push_back(item);
    }
    long long net[2] = {0, 0};
    for (const Item& item : items) net[item.reduced ? 1 : 0] += item.price * item.count;
    const long long tax[2] = {net[0] * 10 / 100, net[1] * 8 / 100};
    const long long total = net[0] + net[1] + tax[0] + tax[1];
    page.text(180, 700, "件名", 10.5);
    const std::string subject = dice.pick(SERVICES);
    page.text(400, 700, subject, 10.5, "subject");
    page.text(180, 840, dice.chance(0.5) ? "ご請求金額" : "ご請求額", 14);
    page.text(620, 830, "¥" + grouped(total) + "-", 16, "total_amount").bold = true;
    page.text(1050, 850, "(税込)", 11);
    page.rule(180, 940, 1300, 944);

    int y = 1080;
    page.rule(180, y - 20, 2300, y - 16);
    page.text(200, y, "品名", 10.5);
    page.text(1300, y, "数量", 10.5);
    page.text(1560, y, "単価", 10.5);
    page.text(2000, y, "金額", 10.5);
    y += 70;
    page.rule(180, y - 12, 2300, y - 9);
    for (const Item& item : items) {
        page.text(200, y, item.name + (item.reduced ? " ※" : ""), 10.5);
        page.right(1400, y, std::to_string(item.count), 10.5);
        page.right(1760, y, grouped(item.price), 10.5);
        page.right(2280, y, grouped(item.price * item.count), 10.5);
        y += 70;
        page.rule(180, y - 12, 2300, y - 10);
    }
    y += 40;
    page.text(1560, y, "小計", 10.5);
    page.right(2280, y, grouped(net[0] + net[1]), 10.5);
    y += 70;
    page.text(1560, y, "消費税", 10.5);
    page.right(2280, y, grouped(tax[0] + tax[1]), 10.5);
    y += 70;
    page.text(1560, y, "合計", 10.5).bold = true;
    page.right(2280, y, grouped(total), 10.5, "total_amount").bold = true;
    y += 140;
    // The table per rate that an invoice with registration number must carry.
    page.text(200, y, "税率区分", 10);
    page.text(700, y, "対象金額(税抜)", 10);
    page.text(1300, y, "消費税", 10);
    y += 60;
    for (int r = 0; r < 2; ++r) {
        if (net[r] == 0) continue;
        page.text(200, y, r == 0 ? "10%対象" : "8%対象(軽減)", 10);
        page.right(1100, y, "¥" + grouped(net[r]), 10);
        page.right(1600, y, "¥" + grouped(tax[r]), 10);
        y += 60;
    }
    if (net[1] > 0) page.text(200, y + 20, "※は軽減税率対象品目です", 9);
    page.text(200, y + 160, "お支払期限", 10.5);
    page.text(520, y + 160,
              std::to_string(date.year + (date.month == 12)) + "年" +
                  std::to_string(date.month % 12 + 1) + "月末日",
              10.5);
    page.text(200, y + 230, "振込先 三つ葉銀行 本店営業部 普通 1234567", 10.5);

    InvoiceSheet sheet = std::move(page.sheet());
    truth.issue_date = iso(date.year, date.month, date.day);
    truth.vendor = vendor;
    truth.subject = subject;
    truth.total_amount = total;
    truth.tax_amount = tax[0] + tax[1];
    if (net[0] > 0) {
        truth.amount_10 = net[0] + tax[0];
        truth.tax_10 = tax[0];
    }
    if (net[1] > 0) {
        truth.amount_8 = net[1] + tax[1];
        truth.tax_8 = tax[1];
    }
    sheet.truth = truth;
    return sheet;
}

InvoiceSheet realistic_page(unsigned seed, ReceiptMix mix) {
    Dice dice(seed + 31, mix);
    const double invoices = mix == ReceiptMix::HeldOut ? 0.35 : 0.25;
    return dice.chance(invoices) ? business_invoice_page(seed, mix)
                                 : register_receipt_page(seed, mix);
}

InvoiceSheet other_document(unsigned seed, const std::string& kind) {
    Dice dice(seed + 9000, ReceiptMix::HeldOut);
    Page page(kind + "_" + std::to_string(seed), 2480, 3508);
    const std::string customer = dice.pick(CUSTOMERS);
    const std::string vendor = dice.pick(COMPANIES);
    const ShopDate date = some_date(dice);
    const std::string day = std::to_string(date.year) + "年" + std::to_string(date.month) + "月" +
                            std::to_string(date.day) + "日";
    page.text(1800, 200, day, 10.5);
    page.text(180, 330, customer + " 御中", 14);
    page.text(1650, 460, vendor, 12.5).bold = true;
    page.text(1650, 540, dice.pick(STREETS), 9);
    page.text(1650, 590,
              "TEL 06-" + std::to_string(dice.between(1000, 9999)) + "-" +
                  std::to_string(dice.between(1000, 9999)),
              9);
    long long sum = 0;
    auto table = [&](int y) {
        page.text(200, y, "品名", 10.5);
        page.text(1300, y, "数量", 10.5);
        page.text(1560, y, "単価", 10.5);
        page.text(2000, y, "金額", 10.5);
        y += 70;
        for (int i = 0, n = dice.between(2, 5); i < n; ++i) {
            const long long price = dice.between(5, 300) * 100LL;
            const int count = dice.between(1, 10);
            page.text(200, y, dice.pick(SERVICES), 10.5);
            page.right(1400, y, std::to_string(count), 10.5);
            page.right(1760, y, grouped(price), 10.5);
            page.right(2280, y, grouped(price * count), 10.5);
            sum += price * count;
            y += 70;
        }
        return y + 40;
    };
    if (kind == "quote") {
        page.centred(1240, 150, "御見積書", 24).bold = true;
        page.text(180, 600, "下記のとおりお見積り申し上げます。", 10.5);
        const int y = table(1000);
        page.text(1560, y, "小計", 10.5);
        page.right(2280, y, grouped(sum), 10.5);
        page.text(1560, y + 70, "消費税(10%)", 10.5);
        page.right(2280, y + 70, grouped(sum / 10), 10.5);
        page.text(1560, y + 140, "合計", 10.5);
        page.right(2280, y + 140, grouped(sum + sum / 10), 10.5);
        page.text(180, 800, "御見積金額", 14);
        page.text(620, 790, "¥" + grouped(sum + sum / 10) + "-", 16);
        page.text(180, y + 300, "有効期限 発行日より30日", 10.5);
    } else if (kind == "delivery_note") {
        page.centred(1240, 150, "納品書", 24).bold = true;
        page.text(180, 600, "下記のとおり納品いたしました。", 10.5);
        const int y = table(900);
        page.text(1560, y, "合計", 10.5);
        page.right(2280, y, grouped(sum), 10.5);
        page.text(180, y + 200, "受領印", 10.5);
    } else if (kind == "cover_letter") {
        page.centred(1240, 800, "書類送付のご案内", 18).bold = true;
        const char* lines[] = {
            "拝啓 時下ますますご清栄のこととお慶び申し上げます。",
            "平素は格別のお引き立てを賜り、厚く御礼申し上げます。",
            "下記の書類をお送りいたしますので、ご査収のほどよろしくお願い申し上げます。",
            "敬具",
            "記",
            "請求書 1部",
            "納品書 1部",
            "以上"};
        int y = 1000;
        for (const char* line : lines) {
            page.text(std::string(line) == "敬具" || std::string(line) == "以上" ? 2000 : 200, y,
                      line, 10.5);
            y += 90;
        }
    } else {  // notice
        page.centred(1240, 150, "労働条件通知書", 22).bold = true;
        page.sheet().pieces[1].text = "山田 太郎 殿";
        const char* lines[] = {
            "契約期間 期間の定めなし", "就業の場所 本社 事務所",
            "業務の内容 経理事務",     "始業・終業の時刻 9時00分から18時00分",
            "休日 土日祝日",           "賃金 基本給 月額 220,000円",
            "通勤手当 実費支給",       "賃金締切日 毎月末日 賃金支払日 翌月25日"};
        int y = 800;
        for (const char* line : lines) {
            page.text(200, y, line, 10.5);
            y += 90;
        }
        page.text(1650, y + 100, "事業主 " + vendor, 11);
    }
    InvoiceSheet sheet = std::move(page.sheet());
    sheet.truth.kind = kind;
    return sheet;
}

InvoiceSheet four_receipts_page(unsigned seed) {
    InvoiceSheet page;
    page.name = "four_receipts_" + std::to_string(seed);
    page.width = 2480;
    page.height = 3508;
    for (int i = 0; i < 4; ++i) {
        InvoiceSheet receipt =
            register_receipt_page(seed * 10 + unsigned(i), ReceiptMix::HeldOut, 2 + i % 2);
        const int dx = 120 + (i % 2) * 1200, dy = 150 + (i / 2) * 1700;
        for (TextPiece piece : receipt.pieces) {
            if (piece.y > 1600) continue;
            piece.x += dx;
            piece.y += dy;
            piece.field.clear();
            page.pieces.push_back(piece);
        }
        for (PixelRect rule : receipt.rules) {
            if (rule.top > 1600) continue;
            page.rules.push_back(
                {rule.left + dx, rule.top + dy, rule.right + dx, rule.bottom + dy});
        }
    }
    page.truth.kind = "several";
    page.truth.receipts = 4;
    return page;
}

InvoiceSheet vertical_receipt_page(unsigned seed) {
    Dice dice(seed + 12000, ReceiptMix::HeldOut);
    Page page("vertical_" + std::to_string(seed), 1748, 2480);
    const std::string vendor = dice.pick(COMPANIES);
    const ShopDate date = some_date(dice);
    const long long total = dice.between(10, 900) * 100LL;
    const long long tax = tax_inside(total, 10);
    // Columns from right to left.
    auto column = [&](int x, int y, const std::string& text, double points,
                      const std::string& field = {}) {
        TextPiece& piece = page.text(x, y, text, points, field);
        piece.vertical = true;
    };
    const std::string day = "令和" + full_width(std::to_string(date.year - 2018)) + "年" +
                            full_width(std::to_string(date.month)) + "月" +
                            full_width(std::to_string(date.day)) + "日";
    column(1500, 200, "領収書", 22);
    column(1300, 300, std::string(dice.pick(CUSTOMERS)) + "様", 13);
    column(1080, 300, "金" + full_width(grouped(total)) + "円", 16, "total_amount");
    column(880, 300, "但し お品代として", 11, "subject");
    column(740, 300, "内消費税" + full_width(grouped(tax)) + "円", 11, "tax_amount");
    column(600, 300, "上記正に領収いたしました", 11);
    column(460, 300, day, 11, "issue_date");
    column(280, 900, vendor, 12, "vendor");
    column(160, 900, dice.pick(STREETS), 9);
    InvoiceSheet sheet = std::move(page.sheet());
    sheet.truth.issue_date = iso(date.year, date.month, date.day);
    sheet.truth.vendor = vendor;
    sheet.truth.subject = "お品代として";
    sheet.truth.total_amount = total;
    sheet.truth.tax_amount = tax;
    return sheet;
}

}  // namespace tavilo::testkit
