#pragma once
// The JSON records of folders and items as the page reads them.
#include <vector>

#include "common/json.hpp"
#include "model/model.hpp"

namespace vanta {

using tessaline::Json;

// {Id, DisplayName, ContentCount, HasSubFolders, SubFolders}
Json folder_record(const Folder& folder);
Json folder_records(const std::vector<Folder>& folders);

// {Id, Type, Subject, From, To, Date, Size, HasAttachments, Attachments, Body, Preview, ...}, as
// compact JSON text, members in name order, invalid UTF-8 replaced: written at once, without a
// JSON tree, as a folder's records are many.
std::string item_record_text(const Item& item);
// The same record as a JSON value.
Json item_record(const Item& item);

// The body as HTML for the page: the HTML part, else the text part escaped.
std::string body_html(const Item& item);
// The body as text: the text part, else the HTML part made readable.
std::string body_text(const Item& item);
// The same without a copy of the text part; the text made from HTML is kept in `made`.
std::string_view body_text_view(const Item& item, std::string& made);

// Limit of a body inside a record; a longer one is cut and marked.
constexpr std::size_t kRecordBodyLimit = 1 << 20;
// Decoded bytes of a body a record is made from: enough for its cut body in any charset.
constexpr std::size_t kRecordSourceLimit = 16 << 20;

}  // namespace vanta
