// The skin archive and the layout files: members of the zip read with libarchive, layouts parsed
// with pugixml into control trees.
#include <archive.h>
#include <archive_entry.h>

#include <charconv>
#include <map>
#include <pugixml.hpp>
#include <string_view>

#include "platform/window_kit_internal.h"

namespace platform {

namespace {

// The address and size of the archive act as the cache key; its contents are not compared. The
// initial null and 0 match a kit without a skin, so that case returns the empty map at once.
struct SkinCache {
  const void* zip = nullptr;
  size_t size = 0;
  std::map<std::string, std::string> files;
};

// Members are read once per archive; a member that cannot be read is left out.
const std::map<std::string, std::string>& SkinFiles() {
  static SkinCache cache;
  const void* zip = WindowKit::GetResourceZip();
  const size_t size = WindowKit::GetResourceZipSize();
  if (cache.zip == zip && cache.size == size) return cache.files;
  // The new key is stored before anything is read, so an archive that fails to open is remembered
  // as empty and not tried again until the address or size changes.
  cache = SkinCache{zip, size, {}};
  if (!zip) return cache.files;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_memory(a, zip, size) == ARCHIVE_OK) {
    archive_entry* entry;
    // Ends at the first result other than ARCHIVE_OK, whether that is the end of the archive or a
    // fault; members gathered up to then stay in the map.
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
      if (archive_entry_filetype(entry) != AE_IFREG) continue;
      std::string bytes;
      char buffer[16384];
      la_ssize_t n;
      while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<size_t>(n));
      }
      // The read loop leaves n at 0 at the end of a member and negative on an error, so a partly
      // read member is never stored. A path that occurs twice keeps the later member.
      if (n == 0) cache.files[archive_entry_pathname(entry)] = std::move(bytes);
    }
  }
  archive_read_free(a);
  return cache.files;
}

// The map is built on first use, so registering a layout does not depend on the order in which
// static objects are initialised.
std::map<std::string, std::string>& BuiltinLayouts() {
  static std::map<std::string, std::string> layouts;
  return layouts;
}

// Decodes UTF-8 to one wchar_t per code point, which fits because wchar_t has 32 bits on Linux.
// For example, the bytes C3 A9 give (3 << 6) | 0x29 = 0xE9. A stray or cut-off lead byte matches
// no branch, becomes U+FFFD and advances by one byte, and the length tests keep the reads inside
// the text.
std::wstring Utf8ToWide(std::string_view s) {
  std::wstring out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      len = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
           (s[i + 3] & 0x3F);
      len = 4;
    }
    out += static_cast<wchar_t>(cp);
    i += len;
  }
  return out;
}

// Reads the leading number and ignores what follows it, so "16px" gives 16. Empty text, text
// without a leading number and a value too large for int all give the fallback.
int ToInt(std::string_view text, int fallback = 0) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  int value = fallback;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() ? value : fallback;
}

// "l,t,r,b" with missing trailing values 0.
KitRect ToRect(std::string_view text) {
  int v[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4 && !text.empty(); ++i) {
    const size_t comma = text.find(',');
    // Without a comma, substr takes the whole rest. "480,320" thus gives left 480 and top 320,
    // with right and bottom left at 0; numbers after the fourth are ignored.
    v[i] = ToInt(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return KitRect{v[0], v[1], v[2], v[3]};
}

// Only the exact lower-case word counts; "True", "1" and empty text are false.
bool ToBool(std::string_view text) { return text == "true"; }

std::optional<ControlKind> KindOf(std::string_view element) {
  static const std::map<std::string_view, ControlKind> kinds = {
      {"VerticalLayout", ControlKind::kVerticalLayout},
      {"HorizontalLayout", ControlKind::kHorizontalLayout},
      {"Label", ControlKind::kLabel},
      {"Button", ControlKind::kButton},
      {"Option", ControlKind::kOption},
      {"Progress", ControlKind::kProgress},
      {"Edit", ControlKind::kEdit},
  };
  auto it = kinds.find(element);
  if (it == kinds.end()) return std::nullopt;
  return it->second;
}

// Writes one attribute into its own field, so the order of attributes in an element does not
// matter. Unknown names and bad colours fail the whole layout, while unreadable numbers and
// alignments quietly take a default.
bool ApplyAttribute(Control::Attributes& a, std::string_view name, std::string_view value,
                    std::string* error) {
  using A = Control::Attributes;
  // BuildControl has already passed the name to the constructor; it is accepted here so that it
  // does not count as unknown.
  if (name == "name") return true;
  if (name == "width") {
    a.width = ToInt(value);
  } else if (name == "height") {
    a.height = ToInt(value);
  } else if (name == "padding") {
    a.padding = ToRect(value);
  } else if (name == "textpadding") {
    a.text_padding = ToRect(value);
  } else if (name == "pos") {
    a.float_pos = ToRect(value);
  } else if (name == "float") {
    a.is_float = ToBool(value);
  } else if (name == "visible") {
    a.visible = ToBool(value);
  } else if (name == "enabled") {
    a.enabled = ToBool(value);
  } else if (name == "mouse") {
    a.mouse = ToBool(value);
  } else if (name == "selected") {
    a.selected = ToBool(value);
  } else if (name == "wordbreak") {
    a.word_break = ToBool(value);
  } else if (name == "autocalcwidth") {
    a.auto_calc_width = ToBool(value);
  } else if (name == "resourcetext") {
    // The windows answer no text query, so the written text is shown.
  } else if (name == "text") {
    a.text = Utf8ToWide(value);
  } else if (name == "font") {
    a.font = ToInt(value, -1);
  } else if (name == "textcolor" || name == "nativebkcolor" || name == "focusbordercolor") {
    const std::optional<uint32_t> color = ParseColor(value);
    if (!color) {
      *error = "bad colour \"" + std::string(value) + "\"";
      return false;
    }
    (name == "textcolor"       ? a.text_color
     : name == "nativebkcolor" ? a.native_bk_color
                               : a.focus_border_color) = *color;
  } else if (name == "align") {
    // An unrecognised value means left, on a button too, where it replaces the centring set by
    // BuildControl.
    a.align = value == "center"  ? A::Align::kCenter
              : value == "right" ? A::Align::kRight
                                 : A::Align::kLeft;
  } else if (name == "valign") {
    a.valign = value == "top"      ? A::VAlign::kTop
               : value == "bottom" ? A::VAlign::kBottom
                                   : A::VAlign::kCenter;
  } else if (name == "bkimage") {
    a.bk_image = Utf8ToWide(value);
  } else if (name == "normalimage") {
    a.normal_image = Utf8ToWide(value);
  } else if (name == "hotimage") {
    a.hot_image = Utf8ToWide(value);
  } else if (name == "pushedimage") {
    a.pushed_image = Utf8ToWide(value);
  } else if (name == "selectedimage") {
    a.selected_image = Utf8ToWide(value);
  } else if (name == "foreimage") {
    a.fore_image = Utf8ToWide(value);
  } else if (name == "min") {
    a.min = ToInt(value);
  } else if (name == "max") {
    a.max = ToInt(value, 100);
  } else if (name == "value") {
    a.value = ToInt(value);
  } else if (name == "borderround") {
    // Only the first two numbers count: "4,6" is kept as left 4 and top 6.
    const KitRect r = ToRect(value);
    a.border_round = KitRect{r.left, r.top, 0, 0};
  } else {
    *error = "unknown attribute \"" + std::string(name) + "\"";
    return false;
  }
  return true;
}

// Builds the control and, by recursion, everything below it. On failure it returns null with
// `error` set, and the part of the tree already built is freed by its owners.
std::unique_ptr<Control> BuildControl(const pugi::xml_node& node, std::string* error) {
  const std::optional<ControlKind> kind = KindOf(node.name());
  if (!kind) {
    *error = "unknown element <" + std::string(node.name()) + ">";
    return nullptr;
  }
  auto control = std::make_unique<Control>(*kind, node.attribute("name").value());
  Control::Attributes& a = KitAccess::Attrs(*control);
  // Must come before the attribute loop, so that an align attribute can override it.
  if (*kind == ControlKind::kButton) a.align = Control::Attributes::Align::kCenter;
  for (const pugi::xml_attribute& attr : node.attributes()) {
    if (!ApplyAttribute(a, attr.name(), attr.value(), error)) {
      *error += " in <" + std::string(node.name()) + ">";
      return nullptr;
    }
  }
  const bool container =
      *kind == ControlKind::kVerticalLayout || *kind == ControlKind::kHorizontalLayout;
  for (const pugi::xml_node& child : node.children()) {
    // Comments and text between elements are nodes too and are passed over.
    if (child.type() != pugi::node_element) continue;
    if (!container) {
      *error = "<" + std::string(node.name()) + "> holds <" + child.name() + ">";
      return nullptr;
    }
    std::unique_ptr<Control> built = BuildControl(child, error);
    // The error is passed up unchanged, so it names the innermost element at fault and not its
    // parents.
    if (!built) return nullptr;
    KitAccess::AddChild(*control, std::move(built));
  }
  return control;
}

}  // namespace

// Returns a copy, which stays valid when the cache is refilled for another archive. The path must
// match the member's name exactly.
std::optional<std::string> ReadSkinFile(const std::string& path) {
  const auto& files = SkinFiles();
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> ParseColor(std::string_view text) {
  if (!text.empty() && text.front() == '#') {
    text.remove_prefix(1);
  } else if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
  }
  // Eight hex digits are the most that fit in 32 bits; a bare prefix such as "#" is refused as
  // well.
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // Unlike ToInt, this demands that every character is used, so "12G4" is no colour. "#FF0000"
  // passes and becomes 0xFFFF0000 below.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  // Six digits carry no alpha: opaque.
  if (text.size() <= 6) value |= 0xFF000000;
  return value;
}

// Registering a name again replaces the earlier text.
void AddBuiltinLayout(const std::string& name, std::string xml) {
  BuiltinLayouts()[name] = std::move(xml);
}

// Expects a fresh `out`: a root already present would be taken for a second one. After a failure
// `out` may be partly filled and should not be used.
bool LoadLayout(const std::string& file, Layout* out, std::string* error) {
  std::optional<std::string> bytes = ReadSkinFile(file);
  if (!bytes) {
    auto it = BuiltinLayouts().find(file);
    if (it != BuiltinLayouts().end()) bytes = it->second;
  }
  if (!bytes) {
    *error = file + " is not in the skin";
    return false;
  }
  // The document lives only for this call, so whatever the layout keeps is copied out of it as
  // strings and numbers.
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(bytes->data(), bytes->size());
  if (!parsed) {
    *error = file + ": " + parsed.description();
    return false;
  }
  const pugi::xml_node window = doc.child("Window");
  if (!window) {
    *error = file + ": no <Window> element";
    return false;
  }
  // Pairs go through ToRect as well, with left as the width and top as the height. A missing
  // attribute reads as empty text and gives zeros.
  const KitRect size = ToRect(window.attribute("size").value());
  const KitRect max = ToRect(window.attribute("maxinfo").value());
  const KitRect round = ToRect(window.attribute("roundcorner").value());
  out->width = size.left;
  out->height = size.top;
  out->max_width = max.left;
  out->max_height = max.top;
  out->caption = ToRect(window.attribute("caption").value());
  out->round_w = round.left;
  out->round_h = round.top;
  for (const pugi::xml_node& child : window.children()) {
    if (child.type() != pugi::node_element) continue;
    if (std::string_view(child.name()) == "Font") {
      FontChoice font;
      font.face = child.attribute("name").as_string(font.face.c_str());
      font.size_px = ToInt(child.attribute("size").value(), 12);  // "16px" and "16" alike
      font.bold = ToBool(child.attribute("bold").value());
      // A font without an id is stored under 0, and a repeated id replaces the earlier font.
      // Controls hold only the id, so fonts may come before or after the root.
      out->fonts[child.attribute("id").as_int()] = font;
      continue;
    }
    if (out->root) {
      *error = file + ": more than one root control";
      return false;
    }
    out->root = BuildControl(child, error);
    if (!out->root) {
      *error = file + ": " + *error;
      return false;
    }
  }
  // Catches a missing or unreadable size too, since that arrives here as 0.
  if (!out->root || out->width <= 0 || out->height <= 0) {
    *error = file + ": no root control or no size";
    return false;
  }
  return true;
}

}  // namespace platform
