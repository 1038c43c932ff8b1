#pragma once
// Whether the vendor read from a page is the registered issuer's name, the way a person would
// take two writings of one company as the same.
#include <string>
#include <string_view>

namespace tavilo {

// The name without what a person would not count: widths (NFKC), blanks and dots, and the
// company form (株式会社, (株), ㈱, カブシキガイシャ, 有限会社, 合同会社, …) before or after it.
std::string name_core(std::string_view name);

// The company form a name carries ("株式会社" for any writing of it), or empty.
std::string company_form(std::string_view name);

// The same core, and the same company form where both names carry one.
bool same_vendor(std::string_view read, std::string_view registered);

}  // namespace tavilo
