// The paging bar of lists and the searchable model picker.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "views/html.hpp"
#include "views/records.hpp"

namespace qv::views {

// "Halaman p / n · total baris" with previous and next links; nothing when
// there are fewer than two pages.
void Pager(Html h, const Pagination& p);
// The link to one page: BaseURL, "?" and the kept query with "page" set,
// names sorted. A query that does not parse is dropped whole.
std::string pagerURL(const Pagination& p, int page);

// A searchable replacement of a select list, submitting through a hidden
// input named `name`.
void ModelSearchPicker(Html h, std::string_view label, std::string_view name, std::string_view value,
                       std::string_view errText, std::span<const SelectOption> options);
// The picker's entries as its script reads them: [{"value","label"},...].
std::string modelPickerItems(std::span<const SelectOption> options);

}  // namespace qv::views
