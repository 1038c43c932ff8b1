#include "core/local/invoice_rules.h"

#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <optional>
#include <set>

#include "core/service/fields.h"
#include "core/service/normalize.h"

namespace tavilo {
namespace {

// ---- The words of Japanese invoices and receipts ----

// What a word says about the value that follows it on its row.
enum class Role {
    IssueDate,     // the date after it is the issue date
    OtherDate,     // the date after it is not (a due date, a delivery date)
    Total,         // the amount after it is the total with tax
    WeakTotal,     // the same, only when no stronger word is printed (金額 heads columns too)
    Tax,           // the amount after it is the consumption tax
    Subtotal,      // the amount after it is the total before tax
    OtherAmount,   // the amount after it is something else (a discount, a unit price)
    RateBase,      // the amount after it is the part taxed at the row's rate (8%対象)
    Paid,          // the amount after it is the cash handed over (お預り)
    Change,        // the amount after it is the change given back (お釣り)
    Subject,       // the text after it is the subject
    WeakSubject,   // the same, only when 件名 and 但し are not printed (品名 heads tables)
    Registration,  // the invoice registration number of the issuer follows
};

struct Keyword {
    const char16_t* text;
    Role role;
};

// At each position the longest word printed there counts; the order here does not matter.
const Keyword KEYWORDS[] = {
    // The issue date.
    {u"発行年月日", Role::IssueDate},
    {u"発行日", Role::IssueDate},
    {u"請求年月日", Role::IssueDate},
    {u"請求日", Role::IssueDate},
    {u"作成日", Role::IssueDate},
    {u"取引日", Role::IssueDate},
    {u"領収日", Role::IssueDate},
    {u"日付", Role::IssueDate},
    {u"年月日", Role::IssueDate},
    // Other dates of an invoice.
    {u"支払期限", Role::OtherDate},
    {u"期限", Role::OtherDate},
    {u"期日", Role::OtherDate},
    {u"支払日", Role::OtherDate},
    {u"振込日", Role::OtherDate},
    {u"納品日", Role::OtherDate},
    {u"納期", Role::OtherDate},
    {u"有効", Role::OtherDate},
    {u"締日", Role::OtherDate},
    {u"次回", Role::OtherDate},
    // The total with tax.
    {u"ご請求金額", Role::Total},
    {u"御請求金額", Role::Total},
    {u"ご請求額", Role::Total},
    {u"御請求額", Role::Total},
    {u"請求金額", Role::Total},
    {u"お支払金額", Role::Total},
    {u"お支払い金額", Role::Total},
    {u"税込合計", Role::Total},
    {u"合計金額", Role::Total},
    {u"総合計", Role::Total},
    {u"総額", Role::Total},
    {u"合計", Role::Total},
    {u"領収金額", Role::Total},
    {u"お会計", Role::Total},
    {u"お買上計", Role::Total},
    {u"お買上げ計", Role::Total},
    {u"お買上合計", Role::Total},
    {u"お買上げ合計", Role::Total},
    {u"お買い上げ合計", Role::Total},
    {u"御買上計", Role::Total},
    {u"ご利用金額", Role::Total},
    {u"ご利用額", Role::Total},
    {u"お支払合計", Role::Total},
    {u"金額", Role::WeakTotal},
    // The consumption tax.
    {u"内消費税等", Role::Tax},
    {u"内消費税", Role::Tax},
    {u"うち消費税", Role::Tax},
    {u"消費税等", Role::Tax},
    {u"消費税額", Role::Tax},
    {u"消費税", Role::Tax},
    {u"税額", Role::Tax},
    {u"内税", Role::Tax},
    {u"内税額", Role::Tax},
    {u"外税", Role::Tax},
    // Other amounts.
    {u"小計", Role::Subtotal},
    {u"税抜", Role::OtherAmount},
    {u"対象", Role::RateBase},
    {u"対象額", Role::RateBase},
    {u"対象計", Role::RateBase},
    {u"お預り", Role::Paid},
    {u"お預かり", Role::Paid},
    {u"お預り金", Role::Paid},
    {u"預り", Role::Paid},
    {u"現金", Role::Paid},
    {u"お釣り", Role::Change},
    {u"お釣", Role::Change},
    {u"おつり", Role::Change},
    {u"釣銭", Role::Change},
    {u"釣り銭", Role::Change},
    {u"値引", Role::OtherAmount},
    {u"割引", Role::OtherAmount},
    {u"単価", Role::OtherAmount},
    {u"数量", Role::OtherAmount},
    {u"前回", Role::OtherAmount},
    {u"入金", Role::OtherAmount},
    {u"繰越", Role::OtherAmount},
    {u"ポイント", Role::OtherAmount},
    {u"手数料", Role::OtherAmount},
    // The subject.
    {u"件名", Role::Subject},
    {u"案件名", Role::Subject},
    {u"但し書き", Role::Subject},
    {u"但し", Role::Subject},
    {u"但", Role::Subject},
    {u"品名", Role::WeakSubject},
    {u"品目", Role::WeakSubject},
    {u"商品名", Role::WeakSubject},
    {u"摘要", Role::WeakSubject},
    {u"内容", Role::WeakSubject},
    // The issuer.
    {u"登録番号", Role::Registration},
};

// Words that make a name a company's; the vendor is one of them.
const char16_t* const LEGAL_FORMS[] = {
    u"株式会社",     u"有限会社",     u"合同会社",
    u"合資会社",     u"合名会社",     u"(株)",
    u"(有)",         u"(同)",         u"㈱",
    u"㈲",           u"一般社団法人", u"一般財団法人",
    u"公益社団法人", u"公益財団法人", u"医療法人",
    u"社会福祉法人", u"学校法人",     u"特定非営利活動法人",
    u"NPO法人",      u"税理士法人",   u"弁護士法人",
    u"司法書士法人", u"行政書士法人", u"監査法人",
};

// A name ending in one of these is the addressee, never the vendor.
const char16_t* const ADDRESSEE_MARKS[] = {u"御中", u"様", u"殿"};

// Labels printed before the vendor's name in its own cell.
const char16_t* const VENDOR_LABELS[] = {u"請求元", u"発行元", u"販売元", u"発行者", u"社名"};

// What follows the vendor's name in the same cell is its address or numbers.
const char16_t* const AFTER_VENDOR[] = {u"〒", u"TEL", u"Tel", u"電話", u"登録番号", u"FAX"};

// What shows an issuer's block: the registration number, a postal code, a telephone number.
const QRegularExpression& issuer_mark() {
    static thread_local const QRegularExpression re(
        QStringLiteral(u"登録番号|T[0-9]{13}|〒|TEL|Tel|電話|[都道府県][^\\t]{0,6}[市区町村郡]"));
    return re;
}

// ---- Rows as text ----

// Matching sees full-width letters and digits as ASCII, ￥ and the backslash that Japanese fonts
// print for the yen sign as ¥, the ideographic space as a blank.
char16_t match_form(char16_t c) {
    if (c >= 0xFF01 && c <= 0xFF5E) c = char16_t(c - 0xFEE0);
    if (c == u'\\' || c == 0xFFE5) return 0x00A5;
    if (c == 0x3000) return u' ';
    return c;
}

// A row as one text: cells joined by tabs, each UTF-16 unit mapped to the character it is from.
struct RowText {
    const PageRow* row = nullptr;
    QString text;
    std::vector<const PageChar*> source;  // per unit; nullptr for a tab
    std::vector<int> cell;                // per unit: the cell index
};

RowText row_text(const PageRow& row) {
    RowText out;
    out.row = &row;
    for (std::size_t c = 0; c < row.cells.size(); ++c) {
        if (c > 0) {
            out.text += u'\t';
            out.source.push_back(nullptr);
            out.cell.push_back(int(c));
        }
        for (const PageChar& ch : row.cells[c].chars) {
            const QString units = QString::fromUtf8(ch.text.data(), qsizetype(ch.text.size()));
            for (QChar unit : units) {
                out.text += QChar(match_form(unit.unicode()));
                out.source.push_back(&ch);
                out.cell.push_back(int(c));
            }
        }
    }
    return out;
}

// The length of word printed at text[at], blanks between its characters allowed (the
// recogniser puts them into 株 式会社 or 件 名 now and then); 0 when it is not printed there.
int printed_length(QStringView text, int at, QStringView word) {
    int i = at;
    for (qsizetype k = 0; k < word.size(); ++k) {
        if (k > 0)
            while (i < text.size() && text[i] == u' ') ++i;
        if (i >= text.size() || text[i] != word[k]) return 0;
        ++i;
    }
    return i - at;
}

// Where word is first printed in text at or after from: its start, or -1.
int find_printed(QStringView text, QStringView word, int from = 0) {
    for (int i = from; i < text.size(); ++i)
        if (printed_length(text, i, word) > 0) return i;
    return -1;
}

struct Span {
    const RowText* row = nullptr;
    int begin = 0;  // UTF-16 units of row->text
    int end = 0;
};

std::vector<const PageChar*> chars_of(const Span& span) {
    std::vector<const PageChar*> chars;
    for (int i = span.begin; i < span.end; ++i) {
        const PageChar* ch = span.row->source[std::size_t(i)];
        if (ch && (chars.empty() || chars.back() != ch)) chars.push_back(ch);
    }
    return chars;
}

// The value as printed: the characters read, the backslash put back as the yen sign it is,
// blanks at either end dropped.
std::string printed_text(const Span& span) {
    std::string out;
    for (const PageChar* ch : chars_of(span)) out += ch->text == "\\" ? "¥" : ch->text;
    const std::size_t first = out.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

OcrBox box_of(const Span& span) {
    OcrBox box;
    for (const PageChar* ch : chars_of(span)) box = box.united(ch->box);
    return box;
}

float lowest_confidence(const Span& span) {
    float lowest = 100;
    for (const PageChar* ch : chars_of(span))
        if (!ch->box.empty()) lowest = std::min(lowest, ch->confidence);
    return lowest;
}

struct Found {
    Role role;
    int begin, end;
};

// The keywords of a row, left to right, the longest at each position.
std::vector<Found> keywords_in(const RowText& row) {
    std::vector<Found> found;
    for (int i = 0; i < row.text.size();) {
        const Keyword* best = nullptr;
        int best_length = 0;
        for (const Keyword& keyword : KEYWORDS) {
            const int length = printed_length(row.text, i, keyword.text);
            if (length > best_length) {
                best = &keyword;
                best_length = length;
            }
        }
        if (best) {
            found.push_back({best->role, i, i + best_length});
            i += best_length;
        } else {
            ++i;
        }
    }
    return found;
}

// The role of the value at `begin`: that of the nearest keyword before it on the row, unless
// another value came between them (a keyword names the first value after it only).
std::optional<Role> role_before(const std::vector<Found>& keywords,
                                const std::vector<std::pair<int, int>>& values, int begin) {
    const Found* nearest = nullptr;
    for (const Found& keyword : keywords)
        if (keyword.end <= begin) nearest = &keyword;
    if (!nearest) return std::nullopt;
    for (const auto& [value_begin, value_end] : values)
        if (value_begin >= nearest->end && value_end <= begin) return std::nullopt;
    return nearest->role;
}

// ---- Dates ----

struct DateMatch {
    Span span;
    Json iso;  // null when the date cannot exist
};

QString era_to_western(const QString& era, const QString& year, const QString& month,
                       const QString& day) {
    const int era_year = year == u"元" ? 1 : year.toInt();
    const bool reiwa = era == u"令和" || era == u"R";
    // Heisei ran to 30 April of its 31st year, Reiwa from 1 May of its first.
    const int md = month.toInt() * 100 + day.toInt();
    if (reiwa && era_year == 1 && md < 501) return {};
    if (!reiwa && (era_year > 31 || (era_year == 31 && md > 430) || (era_year == 1 && md < 108)))
        return {};
    const int western = era_year + (reiwa ? REIWA_BASE : 1988);
    return QString::number(western) + u'年' + month + u'月' + day + u'日';
}

std::vector<DateMatch> dates_in(const RowText& row) {
    static thread_local const QRegularExpression western(
        QStringLiteral(u"(?<![0-9])([0-9]{4}) ?([年/.\\-]) ?([0-9]{1,2}) ?([月/.\\-]) "
                       u"?([0-9]{1,2})(?![0-9])( ?日)?"));
    static thread_local const QRegularExpression era(
        QStringLiteral(u"(令和|平成|(?<![A-Za-z])[RH]) ?([0-9]{1,2}|元) ?([年/.\\-]) ?([0-9]{1,2}) "
                       u"?([月/.\\-]) ?([0-9]{1,2})(?![0-9])( ?日)?"));
    std::vector<DateMatch> found;
    for (const QRegularExpression* re : {&western, &era}) {
        const bool is_era = re == &era;
        auto it = re->globalMatch(row.text);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            const int shift = is_era ? 1 : 0;
            const QString first = m.captured(2 + shift), second = m.captured(4 + shift);
            // 年 goes with 月; otherwise both separators are the same.
            if ((first == u"年") != (second == u"月")) continue;
            if (first != u"年" && first != second) continue;
            QString western_text;
            if (is_era) {
                western_text =
                    era_to_western(m.captured(1), m.captured(2), m.captured(4), m.captured(6));
            } else {
                western_text =
                    m.captured(1) + u'年' + m.captured(3) + u'月' + m.captured(5) + u'日';
            }
            Json iso;
            if (!western_text.isEmpty()) {
                if (auto parsed = _parse_date(western_text.toStdString())) iso = Json(*parsed);
            }
            found.push_back(
                {{&row, int(m.capturedStart(0)), int(m.capturedEnd(0))}, std::move(iso)});
        }
    }
    std::sort(found.begin(), found.end(),
              [](const DateMatch& a, const DateMatch& b) { return a.span.begin < b.span.begin; });
    return found;
}

// ---- Amounts ----

struct AmountMatch {
    Span span;
    long long value = 0;
    bool marked = false;     // a yen sign, 円, a grouping comma or a closing dash
    bool irregular = false;  // a grouping point or blank, where the print has a comma
};

std::vector<AmountMatch> amounts_in(const RowText& row) {
    static thread_local const QRegularExpression amount(QStringLiteral(
        u"(?<![0-9A-Za-z.,:/\\-])(¥ ?)?([0-9](?: ?[0-9]){0,2}(?:[,.] ?[0-9]{3})+|[0-9]+)"
        u"(?![0-9%/:年月日時個点枚本件名回]|[.,][0-9]|-[0-9])( ?円)?(-(?![0-9]))?"));
    std::vector<AmountMatch> found;
    auto it = amount.globalMatch(row.text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const QString number = m.captured(2);
        QString digits;
        for (QChar c : number)
            if (c.isDigit()) digits += c;
        if (digits.size() > 15) continue;
        // "1096対象", "896対象": a rate whose % the recogniser read as 96, not an amount.
        if ((digits == u"1096" || digits == u"896") &&
            QStringView(row.text).mid(m.capturedEnd(0)).trimmed().startsWith(u"対象"))
            continue;
        AmountMatch match;
        match.span = {&row, int(m.capturedStart(0)), int(m.capturedEnd(0))};
        match.value = digits.toLongLong();
        match.irregular = number.contains(u'.') || number.contains(u' ');
        match.marked = m.hasCaptured(1) || m.hasCaptured(3) || m.hasCaptured(4) ||
                       number.size() != digits.size();
        found.push_back(match);
    }
    return found;
}

// The amount through the typed-correction rules, from its digits grouped as printed: the same
// number a person's typed "¥13,200" becomes.
Json normalized_amount(long long value) {
    const std::string digits = std::to_string(value);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return normalize_manual("¥" + grouped, std::string("number"));
}

// ---- Shared decisions ----

void add_reason(FieldReading& reading, const char* reason) {
    if (std::find(reading.reasons.begin(), reading.reasons.end(), reason) == reading.reasons.end())
        reading.reasons.push_back(reason);
}

FieldReading reading_of(const Span& span, Json normalized) {
    FieldReading reading;
    reading.printed = printed_text(span);
    reading.normalized = std::move(normalized);
    reading.box = box_of(span);
    return reading;
}

// Doubts that a cross-check would clear: a character read with low confidence.
void doubt_confidence(FieldReading& reading, const Span& span) {
    if (lowest_confidence(span) < LOW_CONFIDENCE) add_reason(reading, "low_ocr_confidence");
}

FieldReading missing() {
    FieldReading reading;
    reading.reasons = {"missing"};
    return reading;
}

std::vector<RowText> texts_of(const std::vector<PageRow>& rows) {
    std::vector<RowText> texts;
    texts.reserve(rows.size());
    for (const PageRow& row : rows) texts.push_back(row_text(row));
    return texts;
}

bool overlaps_horizontally(const OcrBox& a, const OcrBox& b) {
    return std::min(a.right, b.right) > std::max(a.left, b.left);
}

// ---- Fields ----

FieldReading issue_date_from(const std::vector<RowText>& texts) {
    struct Candidate {
        DateMatch date;
        bool labelled;
    };
    std::vector<Candidate> candidates;
    for (const RowText& row : texts) {
        const std::vector<Found> keywords = keywords_in(row);
        const std::vector<DateMatch> dates = dates_in(row);
        std::vector<std::pair<int, int>> spans;
        for (const DateMatch& d : dates) spans.emplace_back(d.span.begin, d.span.end);
        for (const DateMatch& date : dates) {
            const std::optional<Role> role = role_before(keywords, spans, date.span.begin);
            // "2026年2月10日までに": a deadline, whatever comes before it.
            const QStringView after = QStringView(row.text).mid(date.span.end).trimmed();
            if (after.startsWith(u"まで") || after.startsWith(u"迄")) continue;
            if (role == Role::OtherDate) continue;
            candidates.push_back({date, role == Role::IssueDate});
        }
    }
    const bool any_labelled = std::any_of(candidates.begin(), candidates.end(),
                                          [](const Candidate& c) { return c.labelled; });
    std::vector<const Candidate*> kept;
    for (const Candidate& c : candidates)
        if (c.labelled || !any_labelled) kept.push_back(&c);
    if (kept.empty()) return missing();

    // Top to bottom, as the rows came; the first is the one a person sees first.
    const Candidate& chosen = *kept.front();
    FieldReading reading = reading_of(chosen.date.span, chosen.date.iso);
    std::set<std::string> distinct;
    for (const Candidate* c : kept)
        distinct.insert(c->date.iso.is_null() ? printed_text(c->date.span)
                                              : c->date.iso.as_string());
    if (distinct.size() > 1) add_reason(reading, "ambiguous_occurrence");
    if (reading.normalized.is_null()) add_reason(reading, "text_mismatch");
    doubt_confidence(reading, chosen.date.span);
    return reading;
}

bool is_addressee(const QStringView cell_text) {
    QStringView text = cell_text.trimmed();
    while (!text.isEmpty() && (text.endsWith(u')') || text.endsWith(u'.') || text.endsWith(u' ')))
        text.chop(1);
    if (find_printed(text, u"御中") >= 0) return true;
    for (const char16_t* mark : ADDRESSEE_MARKS)
        if (text.endsWith(QStringView(mark))) return true;
    return false;
}

// The span of one cell of a row in its text.
Span cell_span(const RowText& row, int cell) {
    int begin = -1, end = -1;
    for (int i = 0; i < int(row.cell.size()); ++i) {
        if (row.cell[std::size_t(i)] != cell || !row.source[std::size_t(i)]) continue;
        if (begin < 0) begin = i;
        end = i + 1;
    }
    return {&row, std::max(begin, 0), std::max(end, 0)};
}

// A vendor name within its cell: after a label such as 請求元, before its address or numbers.
Span name_span(const Span& cell) {
    const QStringView text = QStringView(cell.row->text).mid(cell.begin, cell.end - cell.begin);
    int begin = 0, end = int(text.size());
    for (const char16_t* label : VENDOR_LABELS) {
        const int at = find_printed(text, label);
        if (at >= 0) begin = std::max(begin, at + printed_length(text, at, label));
    }
    while (begin < end && (text[begin] == u':' || text[begin] == u'：' || text[begin] == u' '))
        ++begin;
    for (const char16_t* stop : AFTER_VENDOR) {
        const int at = find_printed(text, stop, begin);
        if (at > begin) end = std::min(end, at);
    }
    while (end > begin && (text[end - 1] == u' ' || text[end - 1] == u'印')) --end;
    return {cell.row, cell.begin + begin, cell.begin + end};
}

bool has_legal_form(QStringView text) {
    return std::any_of(std::begin(LEGAL_FORMS), std::end(LEGAL_FORMS),
                       [&](const char16_t* form) { return find_printed(text, form) >= 0; });
}

QStringView cell_text(const RowText& row, int cell) {
    const Span span = cell_span(row, cell);
    return QStringView(row.text).mid(span.begin, span.end - span.begin).trimmed();
}

// What lies under a name in its column, down to the next name: 御中 on the very next row (the
// name is an addressee), or the issuer's registration number, postal code or telephone.
struct BelowName {
    bool addressee = false;
    bool issuer = false;
};

BelowName below_name(const std::vector<RowText>& texts, std::size_t row, const OcrBox& name) {
    BelowName found;
    const int height = std::max(name.height(), 1);
    for (std::size_t below = row + 1; below < texts.size(); ++below) {
        const PageRow& next = *texts[below].row;
        if (next.box().top - name.bottom > 6 * height) break;
        for (int c = 0; c < int(next.cells.size()); ++c) {
            const OcrBox box = next.cells[std::size_t(c)].box();
            if (!overlaps_horizontally(name, box) && std::abs(box.left - name.left) > 3 * height)
                continue;
            const QStringView text = cell_text(texts[below], c);
            if (below == row + 1 && (text == u"御中" || text == u"様" || text == u"殿"))
                found.addressee = true;
            if (has_legal_form(text)) return found;  // another company's block begins
            if (issuer_mark().match(text).hasMatch()) found.issuer = true;
        }
    }
    return found;
}

FieldReading vendor_from(const std::vector<RowText>& texts) {
    struct Candidate {
        Span name;
        bool anchored;
    };
    std::vector<Candidate> candidates;
    for (std::size_t r = 0; r < texts.size(); ++r) {
        const RowText& row = texts[r];
        for (int c = 0; c < int(row.row->cells.size()); ++c) {
            const QStringView text = cell_text(row, c);
            if (!has_legal_form(text) || is_addressee(text)) continue;
            const BelowName below = below_name(texts, r, row.row->cells[std::size_t(c)].box());
            if (below.addressee) continue;
            const Span name = name_span(cell_span(row, c));
            const bool anchored = below.issuer || issuer_mark().match(text).hasMatch();
            if (name.end > name.begin) candidates.push_back({name, anchored});
        }
    }
    std::vector<const Candidate*> kept;
    const bool any_anchored = std::any_of(candidates.begin(), candidates.end(),
                                          [](const Candidate& c) { return c.anchored; });
    for (const Candidate& c : candidates)
        if (c.anchored || !any_anchored) kept.push_back(&c);

    if (kept.empty()) {
        // No company name: the text just above the registration number, if any, as a guess.
        for (std::size_t r = 1; r < texts.size(); ++r) {
            for (const Found& keyword : keywords_in(texts[r])) {
                if (keyword.role != Role::Registration) continue;
                const int cell = texts[r].cell[std::size_t(keyword.begin)];
                const OcrBox mark_box = texts[r].row->cells[std::size_t(cell)].box();
                const RowText& above = texts[r - 1];
                for (int c = 0; c < int(above.row->cells.size()); ++c) {
                    if (!overlaps_horizontally(above.row->cells[std::size_t(c)].box(), mark_box))
                        continue;
                    const Span name = name_span(cell_span(above, c));
                    const QStringView text =
                        QStringView(above.text).mid(name.begin, name.end - name.begin);
                    if (text.size() < 2 || issuer_mark().match(text).hasMatch() ||
                        is_addressee(text))
                        continue;
                    FieldReading reading = reading_of(name, Json());
                    add_reason(reading, "ambiguous_occurrence");
                    doubt_confidence(reading, name);
                    return reading;
                }
            }
        }
        return missing();
    }
    FieldReading reading = reading_of(kept.front()->name, Json());
    std::set<std::string> distinct;
    for (const Candidate* c : kept) distinct.insert(printed_text(c->name));
    if (distinct.size() > 1) add_reason(reading, "ambiguous_occurrence");
    doubt_confidence(reading, kept.front()->name);
    return reading;
}

// ---- Receipts: the shop's name, the registration number, what the page is ----

// Words of a register receipt that an invoice does not print.
const char16_t* const REGISTER_WORDS[] = {u"お預り", u"お預かり",   u"お釣",
                                          u"おつり", u"釣銭",       u"レジ",
                                          u"お買上", u"クレジット", u"電子マネー"};

bool receipt_like(const std::vector<RowText>& texts) {
    for (const RowText& row : texts)
        for (const char16_t* word : REGISTER_WORDS)
            if (find_printed(row.text, word) >= 0) return true;
    return false;
}

// Lines of a receipt's header that are not its name: titles, the address, numbers, dates.
bool header_filler(QStringView text) {
    static thread_local const QRegularExpression filler(QStringLiteral(
        u"^(領\\s*収\\s*[書証]|レシート|お?買上明細|ご利用明細)|登録番号|T[0-9 ]{8,}|TEL|Tel|電話|"
        u"FAX|〒|[0-9]{2,}[-ー][0-9]{2,}|[都道府県].{0,6}[市区町村郡]|[0-9]{4}[年/.\\-]|"
        u"令和|平成|レジ|担当|No\\.|ようこそ|いらっしゃいませ|運営"));
    return filler.match(text).hasMatch();
}

bool letters_in(QStringView text, int at_least) {
    int letters = 0;
    for (QChar c : text)
        if (c.isLetter()) ++letters;
    return letters >= at_least;
}

// A branch: …店, …支店, …営業所, …号店, a station's name.
bool is_branch(QStringView text) {
    const QStringView t = text.trimmed();
    return t.size() >= 2 && t.size() <= 14 &&
           (t.endsWith(u"店") || t.endsWith(u"営業所") || t.endsWith(u"売店") || t.endsWith(u"駅"));
}

// The shop's name from a receipt's header: the first line of words from the top that is no
// title, address, number or date, and the branch line just below it.
std::optional<FieldReading> header_vendor(const std::vector<RowText>& texts) {
    const std::size_t limit = std::min<std::size_t>(texts.size(), 8);
    for (std::size_t r = 0; r < limit; ++r) {
        const RowText& row = texts[r];
        if (!row.row || row.row->cells.empty()) continue;
        Span whole{&row, 0, int(row.text.size())};
        while (whole.begin < whole.end && row.source[std::size_t(whole.begin)] == nullptr)
            ++whole.begin;
        const QString text = QString(row.text).replace(u'\t', u' ').trimmed();
        if (text.size() < 2 || !letters_in(text, 2) || header_filler(text) || is_addressee(text))
            continue;
        // A line of amounts or of the items: not the header any more.
        if (!amounts_in(row).empty() || !dates_in(row).empty()) return std::nullopt;
        FieldReading reading = reading_of(whole, Json());
        doubt_confidence(reading, whole);
        if (r + 1 < texts.size()) {
            const RowText& next = texts[r + 1];
            const QString below = QString(next.text).replace(u'\t', u' ').trimmed();
            const int gap = next.row->box().top - row.row->box().bottom;
            if (is_branch(below) && !is_branch(text) &&
                gap < 3 * std::max(row.row->box().height(), 1)) {
                const Span branch{&next, 0, int(next.text.size())};
                reading.printed += " " + printed_text(branch);
                reading.box = reading.box.united(box_of(branch));
                doubt_confidence(reading, branch);
            }
        }
        return reading;
    }
    return std::nullopt;
}

FieldReading registration_from(const std::vector<RowText>& texts) {
    static thread_local const QRegularExpression number(
        QStringLiteral(u"(?<![A-Za-z0-9])T ?[-:]? ?((?:[0-9][ \\-]?){12}[0-9])(?![0-9])"));
    // After its label, a T the recogniser read as 1, l or I: 14 characters where 13 digits
    // follow the T.
    static thread_local const QRegularExpression misread(
        QStringLiteral(u"登録番号[:： ]*([1lI|])((?:[0-9][ \\-]?){12}[0-9])(?![0-9])"));
    struct Number {
        Span span;
        QString digits;
        bool guessed;  // its T was read as something else
    };
    std::vector<Number> found;
    for (const RowText& row : texts) {
        auto collect = [&](const QRegularExpression& re, int group, bool guessed) {
            auto it = re.globalMatch(row.text);
            while (it.hasNext()) {
                const QRegularExpressionMatch m = it.next();
                QString digits;
                for (QChar c : m.captured(group))
                    if (c.isDigit()) digits += c;
                const int begin = int(m.capturedStart(guessed ? 1 : 0));
                found.push_back({{&row, begin, int(m.capturedEnd(0))}, digits, guessed});
            }
        };
        const std::size_t before = found.size();
        collect(number, 1, false);
        if (found.size() == before) collect(misread, 2, true);
    }
    if (found.empty()) return missing();
    FieldReading reading = reading_of(found.front().span, Json());
    reading.printed = "T" + found.front().digits.toStdString();
    std::set<QString> distinct;
    for (const Number& n : found) distinct.insert(n.digits);
    if (distinct.size() > 1) add_reason(reading, "ambiguous_occurrence");
    if (found.front().guessed) add_reason(reading, "text_mismatch");
    doubt_confidence(reading, found.front().span);
    return reading;
}

// Titles of documents that are no invoice or receipt, as their first lines print them.
struct OtherTitle {
    const char16_t* word;
    const char* name;
};
const OtherTitle OTHER_TITLES[] = {
    {u"見積書", "見積書"},     {u"御見積", "見積書"}, {u"お見積", "見積書"},
    {u"納品書", "納品書"},     {u"送付状", "送付状"}, {u"送付のご案内", "送付状"},
    {u"送付案内", "送付状"},   {u"送り状", "送付状"}, {u"通知書", "通知書"},
    {u"契約書", "契約書"},     {u"注文書", "注文書"}, {u"発注書", "注文書"},
    {u"注文請書", "注文請書"}, {u"受領書", "受領書"}, {u"拝啓", "送付状"},
};
const OtherTitle OTHER_PHRASES[] = {
    {u"納品いたしました", "納品書"}, {u"お見積り申し上げます", "見積書"},
    {u"見積金額", "見積書"},         {u"書類をお送りいたします", "送付状"},
    {u"ご査収", "送付状"},           {u"労働条件", "通知書"},
};
const char16_t* const INVOICE_TITLES[] = {u"請求書", u"請求", u"領収", u"レシート"};

PageNature nature_from(const std::vector<RowText>& texts) {
    PageNature nature;
    // Several receipts: the words each prints once, counted over the page.
    int counts[3] = {0, 0, 0};
    for (const RowText& row : texts) {
        for (const Found& keyword : keywords_in(row)) {
            if (keyword.role == Role::Subtotal) ++counts[0];
            if (keyword.role == Role::Change) ++counts[1];
        }
        for (int at = find_printed(row.text, u"登録番号"); at >= 0;
             at = find_printed(row.text, u"登録番号", at + 4))
            ++counts[2];
    }
    nature.receipts = std::max({1, counts[0], counts[1], counts[2]});
    // A title naming another kind of document, above any invoice's title.
    const std::size_t top = std::min<std::size_t>(texts.size(), 12);
    for (std::size_t r = 0; r < top && nature.not_invoice.empty(); ++r) {
        for (const char16_t* word : INVOICE_TITLES)
            if (find_printed(texts[r].text, word) >= 0) return nature;
        for (const OtherTitle& title : OTHER_TITLES)
            if (find_printed(texts[r].text, title.word) >= 0) nature.not_invoice = title.name;
    }
    // A title misread: the sentences such documents begin with.
    for (std::size_t r = 0; r < texts.size() && nature.not_invoice.empty(); ++r)
        for (const OtherTitle& phrase : OTHER_PHRASES)
            if (find_printed(texts[r].text, phrase.word) >= 0) nature.not_invoice = phrase.name;
    return nature;
}

// The vendor of a receipt is its shop, named at the top; of an invoice, its issuing company.
FieldReading vendor_or_shop(const std::vector<RowText>& texts) {
    if (receipt_like(texts))
        if (std::optional<FieldReading> shop = header_vendor(texts)) return *shop;
    return vendor_from(texts);
}

// The text after a keyword: the rest of its cell, else the next cell of the row.
std::optional<Span> text_after(const RowText& row, const Found& keyword) {
    const int cell = row.cell[std::size_t(keyword.begin)];
    const Span whole = cell_span(row, cell);
    auto trimmed = [&](Span span) {
        while (span.begin < span.end && QStringView(u": ：・").contains(row.text[span.begin]))
            ++span.begin;
        while (span.end > span.begin && row.text[span.end - 1] == u' ') --span.end;
        return span;
    };
    Span rest = trimmed({&row, keyword.end, whole.end});
    if (rest.end > rest.begin) return rest;
    if (cell + 1 < int(row.row->cells.size())) {
        const Span next = trimmed(cell_span(row, cell + 1));
        const std::vector<Found> keywords = keywords_in(row);
        const bool labelled = std::any_of(keywords.begin(), keywords.end(), [&](const Found& k) {
            return k.begin >= next.begin && k.begin < next.end;
        });
        // Words of its own, not another label with its value, nor a bare number.
        const QStringView text = QStringView(row.text).mid(next.begin, next.end - next.begin);
        const bool letters =
            std::any_of(text.begin(), text.end(), [](QChar c) { return c.isLetter(); });
        if (next.end > next.begin && !labelled && letters) return next;
    }
    return std::nullopt;
}

FieldReading subject_from(const std::vector<RowText>& texts) {
    for (const Role wanted : {Role::Subject, Role::WeakSubject}) {
        std::vector<Span> found;
        bool header_only = false;
        std::size_t header_row = 0;
        Found header{};
        for (std::size_t r = 0; r < texts.size(); ++r) {
            for (const Found& keyword : keywords_in(texts[r])) {
                if (keyword.role != wanted) continue;
                if (auto span = text_after(texts[r], keyword)) {
                    // "内容をご確認ください": a sentence about the content, not a subject.
                    const QChar first = texts[r].text[span->begin];
                    if (wanted == Role::WeakSubject &&
                        QStringView(u"をはがにのでと").contains(first))
                        continue;
                    found.push_back(*span);
                } else if (wanted == Role::WeakSubject && !header_only) {
                    header_only = true;
                    header_row = r;
                    header = keyword;
                }
            }
        }
        if (found.empty() && header_only && header_row + 1 < texts.size()) {
            // A table headed 品名: its first item stands for the subject, one of several.
            const RowText& below = texts[header_row + 1];
            if (!below.row->cells.empty()) {
                const Span first = cell_span(below, 0);
                FieldReading reading = reading_of(first, Json());
                add_reason(reading, "ambiguous_occurrence");
                doubt_confidence(reading, first);
                return reading;
            }
        }
        if (found.empty()) continue;
        FieldReading reading = reading_of(found.front(), Json());
        std::set<std::string> distinct;
        for (const Span& span : found) distinct.insert(printed_text(span));
        // 品名 or 摘要 names one item: whether it stands for the whole invoice is a person's call.
        if (distinct.size() > 1 || wanted == Role::WeakSubject)
            add_reason(reading, "ambiguous_occurrence");
        doubt_confidence(reading, found.front());
        return reading;
    }
    return missing();
}

struct AmountCandidate {
    AmountMatch amount;
    std::optional<Role> role;  // none: money printed with no word before it
};

// Amounts with the role their keyword gives them; unlabelled ones only when marked as money.
std::vector<AmountCandidate> amount_candidates(const std::vector<RowText>& texts) {
    std::vector<AmountCandidate> candidates;
    for (std::size_t r = 0; r < texts.size(); ++r) {
        const RowText& row = texts[r];
        const std::vector<Found> keywords = keywords_in(row);
        const std::vector<AmountMatch> amounts = amounts_in(row);
        std::vector<std::pair<int, int>> spans;
        for (const AmountMatch& a : amounts) spans.emplace_back(a.span.begin, a.span.end);
        for (const AmountMatch& amount : amounts) {
            std::optional<Role> role = role_before(keywords, spans, amount.span.begin);
            if (role &&
                (*role == Role::IssueDate || *role == Role::OtherDate || *role == Role::Subject ||
                 *role == Role::WeakSubject || *role == Role::Registration))
                role.reset();
            if (!role && !amount.marked) continue;
            candidates.push_back({amount, role});
        }
        // A strong total label with nothing after it on its row: the amount just below it.
        for (const Found& keyword : keywords) {
            if (keyword.role != Role::Total) continue;
            const bool followed =
                std::any_of(amounts.begin(), amounts.end(),
                            [&](const AmountMatch& a) { return a.span.begin >= keyword.end; });
            if (followed || r + 1 >= texts.size()) continue;
            const OcrBox label =
                row.row->cells[std::size_t(row.cell[std::size_t(keyword.begin)])].box();
            const RowText& below = texts[r + 1];
            if (below.row->box().top - label.bottom > 2 * std::max(label.height(), 1)) continue;
            for (const AmountMatch& amount : amounts_in(below)) {
                if (!overlaps_horizontally(box_of(amount.span), label)) continue;
                candidates.push_back({amount, Role::Total});
                break;
            }
        }
    }
    return candidates;
}

// The candidate printed most clearly among those of a value: regular commas, then the highest
// confidence.
const AmountCandidate* clearest(const std::vector<const AmountCandidate*>& pool, long long value) {
    const AmountCandidate* best = nullptr;
    for (const AmountCandidate* c : pool) {
        if (c->amount.value != value) continue;
        if (!best || (best->amount.irregular && !c->amount.irregular) ||
            (best->amount.irregular == c->amount.irregular &&
             lowest_confidence(c->amount.span) > lowest_confidence(best->amount.span)))
            best = c;
    }
    return best;
}

int occurrences(const std::vector<const AmountCandidate*>& pool, long long value) {
    return int(std::count_if(pool.begin(), pool.end(),
                             [&](const AmountCandidate* c) { return c->amount.value == value; }));
}

// Doubts about an amount that no cross-check cleared.
void doubt_amount(FieldReading& reading, const AmountCandidate& c) {
    doubt_confidence(reading, c.amount.span);
    if (c.amount.irregular) add_reason(reading, "text_mismatch");
}

// The total and tax from their words alone, when the page's arithmetic confirms no value.
AmountReadings amounts_by_words(const std::vector<RowText>& texts) {
    const std::vector<AmountCandidate> all = amount_candidates(texts);
    std::vector<const AmountCandidate*> totals, weak_totals, unlabelled, money, taxes, subtotals;
    for (const AmountCandidate& c : all) {
        if (c.role == Role::Total) totals.push_back(&c);
        if (c.role == Role::WeakTotal) weak_totals.push_back(&c);
        if (!c.role) unlabelled.push_back(&c);
        if (c.role == Role::Total || c.role == Role::WeakTotal || !c.role) money.push_back(&c);
        if (c.role == Role::Tax) taxes.push_back(&c);
        if (c.role == Role::Subtotal) subtotals.push_back(&c);
    }
    auto consistent = [&](long long total) {
        return std::any_of(taxes.begin(), taxes.end(), [&](const AmountCandidate* t) {
            return tax_consistent(total, t->amount.value);
        });
    };
    auto largest_consistent = [&](const std::vector<const AmountCandidate*>& pool) {
        std::optional<long long> best;
        for (const AmountCandidate* c : pool)
            if (consistent(c->amount.value) && (!best || c->amount.value > *best))
                best = c->amount.value;
        return best;
    };
    AmountReadings out;

    // The total: the largest amount after 合計 or ご請求金額 … that fits a printed tax; else
    // the largest such amount anywhere (the word may be misread); else the largest after the
    // words, then after 金額, then of any money printed.
    const std::vector<const AmountCandidate*>& labelled = !totals.empty() ? totals : weak_totals;
    const std::vector<const AmountCandidate*>& pool = !labelled.empty() ? labelled : unlabelled;
    std::set<long long> values;
    for (const AmountCandidate* c : pool) values.insert(c->amount.value);
    const AmountCandidate* total = nullptr;
    if (std::optional<long long> fitting = largest_consistent(pool)) {
        total = clearest(pool, *fitting);
        out.total = reading_of(total->amount.span, normalized_amount(*fitting));
        out.total.checked = true;
        int fitting_values = 0;
        for (long long v : values) fitting_values += consistent(v) ? 1 : 0;
        if (fitting_values > 1) add_reason(out.total, "ambiguous_occurrence");
    } else if (std::optional<long long> elsewhere = largest_consistent(money)) {
        total = clearest(money, *elsewhere);
        out.total = reading_of(total->amount.span, normalized_amount(*elsewhere));
        out.total.checked = true;
        // What the words point at disagrees: a person chooses.
        if (!values.empty()) add_reason(out.total, "ambiguous_occurrence");
    } else if (!values.empty()) {
        const long long largest = *values.rbegin();
        total = clearest(pool, largest);
        out.total = reading_of(total->amount.span, normalized_amount(largest));
        const bool guessed = labelled.empty();
        bool confirmed = !guessed && occurrences(pool, largest) > 1;
        for (const AmountCandidate* sub : subtotals)
            for (const AmountCandidate* t : taxes)
                confirmed = confirmed || sub->amount.value + t->amount.value == largest;
        out.total.checked = confirmed;
        if (values.size() > 1 || guessed) add_reason(out.total, "ambiguous_occurrence");
        if (!confirmed) doubt_amount(out.total, *total);
        // Smaller than the subtotal: a digit was lost.
        for (const AmountCandidate* sub : subtotals)
            if (sub->amount.value > largest) add_reason(out.total, "text_mismatch");
    } else {
        out.total = missing();
    }

    // The tax: the one that fits the total, else the only one printed.
    if (taxes.empty()) {
        out.tax = missing();
        return out;
    }
    const long long total_value = total ? out.total.normalized.as_int64().value_or(0) : 0;
    std::vector<const AmountCandidate*> fitting;
    for (const AmountCandidate* t : taxes)
        if (total && tax_consistent(total_value, t->amount.value)) fitting.push_back(t);
    const std::vector<const AmountCandidate*>& tax_pool = fitting.empty() ? taxes : fitting;
    const AmountCandidate* tax = clearest(tax_pool, tax_pool.front()->amount.value);
    std::set<long long> tax_values;
    for (const AmountCandidate* t : tax_pool) tax_values.insert(t->amount.value);
    out.tax = reading_of(tax->amount.span, normalized_amount(tax->amount.value));
    out.tax.checked = !fitting.empty() || occurrences(tax_pool, tax->amount.value) > 1;
    if (tax_values.size() > 1) add_reason(out.tax, "ambiguous_occurrence");
    if (!out.tax.checked) {
        // Printed beside a total it does not fit at 10 % or 8 %: mixed rates, or a misreading.
        if (total) add_reason(out.tax, "text_mismatch");
        doubt_amount(out.tax, *tax);
    }
    return out;
}

// ---- The page's arithmetic ----

// The rates a row names ("8%", "10％", 軽減), with where each is printed.
std::vector<std::pair<int, int>> rates_in(const RowText& row) {
    static thread_local const QRegularExpression rate(
        QStringLiteral(u"(?<![0-9])(10|8) ?(?:%|96(?= ?対象))|軽減"));
    std::vector<std::pair<int, int>> found;
    auto it = rate.globalMatch(row.text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        found.emplace_back(m.captured(1).isEmpty() ? 8 : m.captured(1).toInt(),
                           int(m.capturedStart(0)));
    }
    return found;
}

// What one rate's lines print: the part taxed at it and its tax.
struct RateLines {
    std::optional<AmountMatch> base;
    std::optional<AmountMatch> tax;
};

// Whether tax is rate % of an amount with tax (inside) or without (on top), to the yen.
bool tax_inside_fits(long long with_tax, long long tax, int rate) {
    const long long difference = tax * (100 + rate) - with_tax * rate;
    return with_tax > 0 && tax > 0 && difference > -(100 + rate) && difference < (100 + rate);
}
bool tax_on_top_fits(long long without_tax, long long tax, int rate) {
    const long long difference = tax * 100 - without_tax * rate;
    return without_tax > 0 && tax > 0 && difference > -100 && difference < 100;
}

// The lines per rate: "8%対象 ¥648" with "内消費税 ¥48" on it or on the next row, "外税10%
// ¥182", "10%対象 ¥1,030 (内税 ¥93)", an invoice's "10%対象 50,000 5,000".
std::map<int, RateLines> rate_lines(const std::vector<RowText>& texts) {
    std::map<int, RateLines> lines;
    int open_rate = 0;  // a rate whose base was printed with no tax yet, on the row before
    for (const RowText& row : texts) {
        const std::vector<std::pair<int, int>> rates = rates_in(row);
        const std::vector<Found> keywords = keywords_in(row);
        const std::vector<AmountMatch> amounts = amounts_in(row);
        std::vector<std::pair<int, int>> spans;
        for (const AmountMatch& a : amounts) spans.emplace_back(a.span.begin, a.span.end);
        const int rate = rates.empty() ? open_rate : rates.front().first;
        const int here_open = open_rate;
        open_rate = 0;
        if (rate == 0 || amounts.empty()) continue;
        // Two rates on one row ("10%対象 1,100 8%対象 540") are two rows' worth.
        if (rates.size() > 1 && rates[0].first != rates[1].first) continue;
        RateLines found;
        bool labelled = false;
        for (const AmountMatch& amount : amounts) {
            const std::optional<Role> role = role_before(keywords, spans, amount.span.begin);
            if (role == Role::RateBase && !found.base) {
                found.base = amount;
                labelled = true;
            } else if (role == Role::Tax && !found.tax) {
                found.tax = amount;
                labelled = true;
            } else if (!role && found.base && !found.tax && amount.value < found.base->value) {
                found.tax = amount;  // the invoice's table: base, then tax
            } else if (!role && !found.base && !found.tax && here_open == rate && !rates.empty()) {
                // "(内消費税 8% ¥48)" with its word misread, under "(8%対象 ¥648)".
                found.tax = amount;
                labelled = true;
            }
        }
        if (!labelled) continue;
        if (rates.empty() && !(here_open && found.tax && !found.base)) continue;
        RateLines& kept = lines[rate];
        if (found.base && !kept.base) kept.base = found.base;
        if (found.tax && !kept.tax) kept.tax = found.tax;
        if (found.base && !found.tax) open_rate = rate;
    }
    return lines;
}

// One rate's sum with tax and its tax, as the page's numbers say.
struct RateSum {
    long long with_tax = 0;
    long long tax = 0;
    bool fits = false;  // the tax is the rate of the base (inside or on top)
    const RateLines* lines = nullptr;
};

std::map<int, RateSum> rate_sums(const std::map<int, RateLines>& lines) {
    std::map<int, RateSum> sums;
    for (const auto& [rate, line] : lines) {
        RateSum sum;
        sum.lines = &line;
        if (line.base && line.tax) {
            const long long base = line.base->value, tax = line.tax->value;
            if (tax_inside_fits(base, tax, rate)) {
                sum = {base, tax, true, &line};
            } else if (tax_on_top_fits(base, tax, rate)) {
                sum = {base + tax, tax, true, &line};
            } else {
                sum = {base, tax, false, &line};
            }
        } else if (line.base) {
            sum.with_tax = line.base->value;
        } else if (line.tax) {
            sum.tax = line.tax->value;
        }
        sums[rate] = sum;
    }
    return sums;
}

// A value with the places it is printed and what confirms it.
struct TotalChoice {
    long long value = 0;
    int score = 0;
    bool confirmed = false;  // by the page's own arithmetic or a second labelled place
    const AmountMatch* printed = nullptr;
};

FieldReading amount_reading(const AmountMatch& amount, long long value) {
    return reading_of(amount.span, normalized_amount(value));
}

// A value the page prints nowhere as one number (a sum over the rates): its text is the
// number, its outline that of the parts.
FieldReading composed_reading(long long value, const std::vector<const AmountMatch*>& parts) {
    FieldReading reading;
    const std::string digits = std::to_string(value);
    reading.printed = "¥";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) reading.printed += ',';
        reading.printed += digits[i];
    }
    reading.normalized = normalized_amount(value);
    for (const AmountMatch* part : parts) reading.box = reading.box.united(box_of(part->span));
    return reading;
}

AmountReadings amounts_from(const std::vector<RowText>& texts) {
    AmountReadings words = amounts_by_words(texts);
    const std::vector<AmountCandidate> all = amount_candidates(texts);
    const std::map<int, RateLines> lines = rate_lines(texts);
    const std::map<int, RateSum> sums = rate_sums(lines);

    // The per-rate readings: sure when the tax fits its base.
    auto rate_reading = [&](int rate, bool tax) {
        const auto found = sums.find(rate);
        if (found == sums.end()) return missing();
        const RateSum& sum = found->second;
        const RateLines& line = *sum.lines;
        FieldReading reading;
        if (tax) {
            if (!line.tax) return missing();
            reading = amount_reading(*line.tax, line.tax->value);
            doubt_amount(reading, {*line.tax, Role::Tax});
        } else {
            if (!line.base) return missing();
            if (sum.fits && sum.with_tax != line.base->value) {
                reading = composed_reading(sum.with_tax, {&*line.base, &*line.tax});
            } else {
                reading = amount_reading(*line.base, line.base->value);
                doubt_amount(reading, {*line.base, Role::RateBase});
            }
        }
        reading.checked = sum.fits;
        if (!sum.fits) add_reason(reading, "text_mismatch");
        if (sum.fits) reading.reasons.clear();
        return reading;
    };
    words.amount_10 = rate_reading(10, false);
    words.tax_10 = rate_reading(10, true);
    words.amount_8 = rate_reading(8, false);
    words.tax_8 = rate_reading(8, true);

    // What the arithmetic gives the total: the rates' sums, お預り − お釣り, 小計 + 外税.
    std::optional<long long> rates_total, rates_tax;
    bool rates_fit = !sums.empty();
    long long with_tax = 0, tax = 0;
    for (const auto& [rate, sum] : sums) {
        rates_fit = rates_fit && sum.fits;
        with_tax += sum.with_tax;
        tax += sum.tax;
    }
    if (rates_fit) {
        rates_total = with_tax;
        rates_tax = tax;
    }
    std::vector<const AmountCandidate*> paid, change, subtotals, labelled, money;
    for (const AmountCandidate& c : all) {
        if (c.role == Role::Paid) paid.push_back(&c);
        if (c.role == Role::Change) change.push_back(&c);
        if (c.role == Role::Subtotal) subtotals.push_back(&c);
        if (c.role == Role::Total) labelled.push_back(&c);
        if (!c.role || c.role == Role::Total || c.role == Role::WeakTotal) money.push_back(&c);
    }
    std::optional<long long> handed;
    if (paid.size() == 1 && change.size() == 1 &&
        paid.front()->amount.value >= change.front()->amount.value)
        handed = paid.front()->amount.value - change.front()->amount.value;

    std::map<long long, TotalChoice> choices;
    auto consider = [&](long long value, int score, bool confirms, const AmountMatch* printed) {
        if (value <= 0) return;
        TotalChoice& choice = choices[value];
        choice.value = value;
        choice.score += score;
        choice.confirmed = choice.confirmed || confirms;
        if (printed && !choice.printed) choice.printed = printed;
    };
    std::map<long long, int> labelled_count;
    for (const AmountCandidate* c : labelled) {
        const int seen = ++labelled_count[c->amount.value];
        consider(c->amount.value, seen == 1 ? 3 : 1, seen > 1, &c->amount);
    }
    // A sum confirms an amount the page prints (its label may be misread): on its own it may
    // lack a rate or hold a misread change.
    auto printed_as_money = [&](long long value) {
        return std::any_of(all.begin(), all.end(), [&](const AmountCandidate& c) {
            return c.amount.value == value &&
                   (!c.role || c.role == Role::Total || c.role == Role::WeakTotal ||
                    c.role == Role::Subtotal);
        });
    };
    if (rates_total && printed_as_money(*rates_total)) consider(*rates_total, 3, true, nullptr);
    if (handed && printed_as_money(*handed)) consider(*handed, 3, true, nullptr);
    for (const AmountCandidate* sub : subtotals) {
        if (rates_tax && printed_as_money(sub->amount.value + *rates_tax) &&
            sub->amount.value + *rates_tax != *rates_total)
            consider(sub->amount.value + *rates_tax, 2, true, nullptr);
        if (rates_tax && rates_total && sub->amount.value + *rates_tax == *rates_total)
            consider(*rates_total, 1, true, nullptr);
        // 小計 of prices with tax is the total itself: a second place that prints it.
        if (choices.count(sub->amount.value)) consider(sub->amount.value, 2, true, nullptr);
        // So is money printed below it with its value, its label lost ("合計" misread); an
        // item above it that costs as much is no second place.
        for (const AmountCandidate* c : money)
            if (c->amount.value == sub->amount.value && c->amount.marked && !c->role &&
                c->amount.span.row > sub->amount.span.row)
                consider(sub->amount.value, 2, true, &c->amount);
        // 小計 and the tax on top of it, printed as money.
        for (const AmountCandidate& t : all)
            if (t.role == Role::Tax && printed_as_money(sub->amount.value + t.amount.value))
                consider(sub->amount.value + t.amount.value, 3, true, nullptr);
    }
    const TotalChoice* best = nullptr;
    bool tied = false;
    for (const auto& [value, choice] : choices) {
        if (!choice.confirmed) continue;
        if (!best || choice.score > best->score ||
            (choice.score == best->score && choice.value > best->value)) {
            tied = best && choice.score == best->score;
            best = &choice;
        } else if (choice.score == best->score) {
            tied = true;
        }
    }
    if (!best) {
        // Nothing on the page confirms a total: the words decide, and a person compares
        // whatever no check backs ("low_ratio", the service's word for thin evidence).
        // On a page that prints its rates, a total fitting one tax at 10 % or 8 % is no check:
        // the rates' lines did not add up to it.
        if (std::any_of(lines.begin(), lines.end(),
                        [](const auto& line) { return line.second.base.has_value(); }))
            words.total.checked = false;
        // A tax that fits a doubtful total is as doubtful.
        if (!words.total.reasons.empty() || !words.total.checked) words.tax.checked = false;
        for (FieldReading* reading : {&words.total, &words.tax})
            if (reading->found() && !reading->checked) add_reason(*reading, "low_ratio");
        return words;
    }

    // Where the total is printed: its labelled place, else money printed with that value.
    const AmountMatch* printed = best->printed;
    if (!printed)
        for (const AmountCandidate* c : money)
            if (c->amount.value == best->value && (!printed || c->amount.marked))
                printed = &c->amount;
    if (!printed)
        for (const AmountCandidate* c : subtotals)
            if (c->amount.value == best->value) printed = &c->amount;
    std::vector<const AmountMatch*> parts;
    for (const auto& [rate, sum] : sums)
        if (sum.lines->base) parts.push_back(&*sum.lines->base);
    words.total =
        printed ? amount_reading(*printed, best->value) : composed_reading(best->value, parts);
    words.total.checked = true;
    if (tied) add_reason(words.total, "ambiguous_occurrence");

    // The tax: the rates' taxes summed, confirmed by the rates; else the words' tax when it
    // fits the total.
    if (rates_tax && rates_total && *rates_total == best->value) {
        const AmountCandidate* printed_tax = nullptr;
        for (const AmountCandidate& c : all)
            if (c.role == Role::Tax && c.amount.value == *rates_tax && !printed_tax)
                printed_tax = &c;
        std::vector<const AmountMatch*> taxes;
        for (const auto& [rate, sum] : sums)
            if (sum.lines->tax) taxes.push_back(&*sum.lines->tax);
        words.tax = printed_tax         ? amount_reading(printed_tax->amount, *rates_tax)
                    : taxes.size() == 1 ? amount_reading(*taxes.front(), *rates_tax)
                                        : composed_reading(*rates_tax, taxes);
        words.tax.checked = true;
    } else if (words.tax.found()) {
        const long long value = words.tax.normalized.as_int64().value_or(0);
        words.tax.reasons.erase(std::remove(words.tax.reasons.begin(), words.tax.reasons.end(),
                                            std::string("text_mismatch")),
                                words.tax.reasons.end());
        words.tax.checked = tax_consistent(best->value, value);
        if (words.tax.checked) {
            words.tax.reasons.clear();
        } else {
            add_reason(words.tax, "text_mismatch");
            add_reason(words.tax, "low_ratio");
        }
    }
    return words;
}

FieldReading labelled_from(const std::vector<RowText>& texts,
                           const std::vector<std::string>& labels, const std::string& type) {
    for (const RowText& row : texts) {
        for (const std::string& label_text : labels) {
            const QString label = QString::fromStdString(label_text);
            if (label.isEmpty()) continue;
            const int at = find_printed(row.text, label);
            if (at < 0) continue;
            const int after = at + printed_length(row.text, at, label);
            if (type == "date") {
                for (const DateMatch& date : dates_in(row)) {
                    if (date.span.begin < after) continue;
                    FieldReading reading = reading_of(date.span, date.iso);
                    if (date.iso.is_null()) add_reason(reading, "text_mismatch");
                    doubt_confidence(reading, date.span);
                    return reading;
                }
            } else if (type == "number") {
                for (const AmountMatch& amount : amounts_in(row)) {
                    if (amount.span.begin < after) continue;
                    FieldReading reading = reading_of(amount.span, normalized_amount(amount.value));
                    doubt_confidence(reading, amount.span);
                    if (amount.irregular) add_reason(reading, "text_mismatch");
                    return reading;
                }
            } else if (auto span = text_after(row, {Role::Subject, int(at), after})) {
                FieldReading reading = reading_of(*span, Json());
                doubt_confidence(reading, *span);
                return reading;
            }
        }
    }
    return missing();
}

std::vector<std::string> labels_of(const FieldSpec& field) {
    if (!field.label) return {};
    if (const auto* one = std::get_if<std::string>(&*field.label)) return {*one};
    return std::get<std::vector<std::string>>(*field.label);
}

}  // namespace

bool readings_agree(const std::string& type, const std::string& first, const std::string& second) {
    const bool digits_only = type == "date" || type == "number";
    auto essence = [&](const std::string& text) {
        QString kept;
        for (QChar c : QString::fromStdString(text)) {
            const QChar plain(match_form(c.unicode()));
            if (plain.isDigit() || (!digits_only && plain.isLetter())) kept += plain;
        }
        return kept;
    };
    return essence(first) == essence(second);
}

bool tax_consistent(long long total, long long tax) {
    if (total <= 0 || tax <= 0 || tax >= total) return false;
    for (const long long rate : {10LL, 8LL}) {
        // tax = total × rate / (100 + rate), rounded down, up or to nearest.
        const long long exact_times = total * rate;  // tax × (100 + rate) ideally
        const long long difference = tax * (100 + rate) - exact_times;
        if (difference > -(100 + rate) && difference < (100 + rate)) return true;
    }
    return false;
}

FieldReading read_issue_date(const std::vector<PageRow>& rows) {
    return issue_date_from(texts_of(rows));
}

FieldReading read_vendor(const std::vector<PageRow>& rows) {
    return vendor_or_shop(texts_of(rows));
}

FieldReading read_registration_number(const std::vector<PageRow>& rows) {
    return registration_from(texts_of(rows));
}

PageNature read_page_nature(const std::vector<PageRow>& rows) {
    return nature_from(texts_of(rows));
}

std::vector<std::string> PageNature::notes() const {
    std::vector<std::string> notes;
    if (!not_invoice.empty())
        notes.push_back("請求書・領収書ではありません（" + not_invoice +
                        "）。取り込むかどうか確かめてください");
    if (receipts > 1)
        notes.push_back("1ページに領収書が" + std::to_string(receipts) +
                        "枚あります。値は1枚分だけです。1枚ずつ読み取ってください");
    return notes;
}

FieldReading read_subject(const std::vector<PageRow>& rows) { return subject_from(texts_of(rows)); }

AmountReadings read_amounts(const std::vector<PageRow>& rows) {
    return amounts_from(texts_of(rows));
}

FieldReading read_labelled(const std::vector<PageRow>& rows, const std::vector<std::string>& labels,
                           const std::string& type) {
    return labelled_from(texts_of(rows), labels, type);
}

std::map<std::string, FieldReading> read_fields(const std::vector<PageRow>& rows,
                                                const std::vector<FieldSpec>& fields) {
    return read_page(rows, fields).fields;
}

PageReading read_page(const std::vector<PageRow>& rows, const std::vector<FieldSpec>& fields) {
    const std::vector<RowText> texts = texts_of(rows);
    std::optional<AmountReadings> amounts;
    PageReading page;
    const PageNature nature = nature_from(texts);
    page.notes = nature.notes();
    for (const FieldSpec& field : fields) {
        FieldReading reading;
        const std::string& name = field.name;
        const bool amount_field = name == "total_amount" || name == "tax_amount" ||
                                  name == "amount_10" || name == "tax_10" || name == "amount_8" ||
                                  name == "tax_8";
        if (amount_field && !amounts) amounts = amounts_from(texts);
        if (name == "issue_date") {
            reading = issue_date_from(texts);
        } else if (name == "vendor") {
            reading = vendor_or_shop(texts);
        } else if (name == "subject") {
            reading = subject_from(texts);
        } else if (name == "total_amount") {
            reading = amounts->total;
        } else if (name == "tax_amount") {
            reading = amounts->tax;
        } else if (name == "amount_10") {
            reading = amounts->amount_10;
        } else if (name == "tax_10") {
            reading = amounts->tax_10;
        } else if (name == "amount_8") {
            reading = amounts->amount_8;
        } else if (name == "tax_8") {
            reading = amounts->tax_8;
        } else if (name == "registration_number") {
            reading = registration_from(texts);
        } else {
            reading = labelled_from(texts, labels_of(field), field.type.value_or("string"));
        }
        // A value of blanks alone is none. A field a page may well lack (a receipt without a
        // registration number, an invoice at one rate) is no missing value to type in.
        if (!reading.found())
            reading = OPTIONAL_FIELDS.count(field.name) ? FieldReading{} : missing();
        // A page that is no single invoice: whatever was read there, a person decides.
        if (!page.notes.empty() && (reading.found() || !OPTIONAL_FIELDS.count(name))) {
            reading.checked = false;
            add_reason(reading, "weak_source");
        }
        page.fields[name] = std::move(reading);
    }
    return page;
}

}  // namespace tavilo
