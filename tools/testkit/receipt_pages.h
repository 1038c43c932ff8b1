#pragma once
// Pages laid out as real Japanese shops and offices print them, for the local engine's tests
// and its evaluation, apart from the sample invoices its rules grew on: register receipts of
// shops, stations, cafés, supermarkets and drugstores (the shop's name and branch for a header,
// 登録番号, ※ for reduced-rate items, 小計, 8%対象 / 10%対象, 内消費税 per rate, 合計, お預り,
// お釣り), business invoices with the addressee's 御中 at the top left and a table per rate,
// tall strips, a vertical receipt, pages that are no invoice (a quote, a delivery note, a cover
// letter, an employment notice) and four receipts scanned on one page.
#include <string>
#include <vector>

#include "testkit/invoice_pages.h"

namespace tavilo::testkit {

// Which wordings and proportions a set draws from. The held-out mix also prints wordings the
// tuning mix never does (other total labels, tax lines and payment words) and more of the
// rarer layouts, so rules tuned on one set are measured on pages they were not written for.
enum class ReceiptMix { Tuning, HeldOut };

// One register receipt or business invoice, the same for the same seed and mix; its truth
// holds the per-rate sums (by_rate).
InvoiceSheet realistic_page(unsigned seed, ReceiptMix mix);

// A register receipt alone (tall when it has many items).
InvoiceSheet register_receipt_page(unsigned seed, ReceiptMix mix, int items = 0);

// A business invoice on A4 (addressee with 御中, a company as issuer, a table per rate).
InvoiceSheet business_invoice_page(unsigned seed, ReceiptMix mix);

// A page that is no invoice or receipt: kind "quote", "delivery_note", "cover_letter" or
// "notice"; its truth has that kind and no values.
InvoiceSheet other_document(unsigned seed, const std::string& kind);

// Four small receipts on one A4 page: kind "several", 4 receipts, no single value.
InvoiceSheet four_receipts_page(unsigned seed);

// A receipt written vertically (縦書き), right to left, with its values in the truth.
InvoiceSheet vertical_receipt_page(unsigned seed);

}  // namespace tavilo::testkit
