// The one painter of the window kit: places the controls of a window and paints them with cairo
// (images) and pango (texts) into an image of the client area. The X11 screen shows that same
// image, so an off-screen picture and a picture of the window on a display are alike.
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/paths.h"
#include "platform/window_kit_internal.h"

#if defined(__SANITIZE_ADDRESS__)
// The font libraries keep their caches until the process ends and free some of them never; those
// are not leaks of this program.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libpango\nleak:libglib\nleak:libgobject\n"
         "leak:libharfbuzz\nleak:libcairo.so\nleak:libpixman\nleak:libfreetype\n";
}
#endif

namespace platform {

namespace {

// The layouts name the faces of the Windows machine; these aliases map them onto the CJK font
// that Debian ships (fonts-wqy-microhei), with the other common CJK families behind it.
constexpr const char* kFontAliases = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <alias binding="same">
    <family>微软雅黑</family>
    <prefer><family>WenQuanYi Micro Hei</family><family>Noto Sans CJK SC</family></prefer>
  </alias>
  <alias binding="same">
    <family>Microsoft YaHei</family>
    <prefer><family>WenQuanYi Micro Hei</family><family>Noto Sans CJK SC</family></prefer>
  </alias>
</fontconfig>
)";

// The initialiser runs once, on the first call. The aliases are loaded before the pango map is
// made, so every font lookup through this map sees them. Callers borrow the map and must not unref
// it.
PangoFontMap* FontMap() {
  static PangoFontMap* map = [] {
    FcInit();
    FcConfigParseAndLoadFromMemory(FcConfigGetCurrent(),
                                   reinterpret_cast<const FcChar8*>(kFontAliases), FcFalse);
    return pango_cairo_font_map_new();
  }();
  return map;
}

// Takes each wchar_t as one whole code point, as on Linux, and writes one to four bytes for it.
// For example 微 (U+5FAE) is in the three-byte range: 5 goes into 0xE5, the middle six bits 0x3E
// into 0xBE and the low six bits 0x2E into 0xAE.
std::string ToUtf8(const std::wstring& text) {
  std::string out;
  for (wchar_t wc : text) {
    const uint32_t c = static_cast<uint32_t>(wc);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Measuring and drawing both build their layouts here, so the width that Place reserves comes from
// the same font settings as the text painted later. The caller owns the returned layout and has to
// unref it.
PangoLayout* MakeLayout(cairo_t* cr, const FontChoice& font, const std::wstring& text) {
  PangoContext* context = pango_font_map_create_context(FontMap());
  pango_cairo_update_context(cr, context);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
  PangoLayout* layout = pango_layout_new(context);
  // The layout holds its own reference to the context, so this one can go.
  g_object_unref(context);
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, font.face.c_str());
  // An absolute size is in device units and not in points, so the result does not depend on the
  // screen's DPI. Pango counts in 1/1024 units: 12 px is passed as 12288.
  pango_font_description_set_absolute_size(desc, font.size_px * PANGO_SCALE);
  pango_font_description_set_weight(desc, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  const std::string utf8 = ToUtf8(text);
  // The length is in bytes of UTF-8, not in characters. Pango copies the text, so the local string
  // may end with this function.
  pango_layout_set_text(layout, utf8.c_str(), static_cast<int>(utf8.size()));
  return layout;
}

// An id without an entry gets a default-made FontChoice. That default is static because a
// reference is returned; a found font is a reference into w.fonts and lives only as long as its
// entry there.
const FontChoice& FontOf(const WindowState& w, int id) {
  static const FontChoice kDefault;
  auto it = w.fonts.find(id);
  return it == w.fonts.end() ? kDefault : it->second;
}

// The width of the text plus its left and right padding: a 40 px text with 5 px on either side
// needs 50. Empty text leaves just the padding.
int NaturalWidth(const WindowState& w, const Control& c) {
  const auto& a = c.attributes();
  return MeasureTextWidth(FontOf(w, a.font), a.text) + a.text_padding.left + a.text_padding.right;
}

// Clears the whole subtree, because Place does not descend into a hidden child; without this its
// descendants would keep the rectangles of an earlier layout.
void Unplace(Control& c) {
  KitAccess::SetPos(c, KitRect{});
  for (const auto& child : c.children()) Unplace(*child);
}

// Gives the control its rectangle and, for the two layout kinds, divides that rectangle among the
// children, recursively. The first loop adds up what is fixed along the layout, the second walks a
// cursor through the children. Children of other kinds of control are not placed from here.
void Place(WindowState& w, Control& c, const KitRect& rc) {
  KitAccess::SetPos(c, rc);
  const bool vertical = c.kind() == ControlKind::kVerticalLayout;
  if (!vertical && c.kind() != ControlKind::kHorizontalLayout) return;
  const int room = vertical ? rc.height() : rc.width();
  const int across = vertical ? rc.width() : rc.height();

  // Sizes along the layout: fixed ones first, then what is left shared by the others.
  std::map<const Control*, int> along;
  int fixed = 0, shares = 0;
  for (const auto& child : c.children()) {
    const auto& a = child->attributes();
    // Hidden and floating children take no room, padding included. The second loop must skip the
    // same ones, or the cursor would no longer agree with the sum made here.
    if (!a.visible || a.is_float) continue;
    const KitRect& p = a.padding;
    fixed += vertical ? p.top + p.bottom : p.left + p.right;
    int size = vertical ? a.height : a.width;
    // Only a horizontal layout measures here, since the width then lies along it. In a vertical
    // layout the width lies across and is worked out in the second loop.
    if (size <= 0 && !vertical && a.auto_calc_width) size = NaturalWidth(w, *child);
    if (size > 0) {
      along[child.get()] = size;
      fixed += size;
    } else {
      // A size that is still zero, even after measuring, makes the child one of those that share
      // the rest.
      ++shares;
    }
  }
  // With a room of 300, one child of 100 with 10 of padding and two unsized children, fixed is 110
  // and each share is 95. The division rounds down, so a few pixels may stay free at the end. When
  // the fixed sizes exceed the room the share is 0, never negative.
  const int share = shares ? std::max(0, (room - fixed) / shares) : 0;

  int cursor = vertical ? rc.top : rc.left;
  for (const auto& child : c.children()) {
    const auto& a = child->attributes();
    if (!a.visible) {
      Unplace(*child);
      continue;
    }
    // A float is placed relative to the layout's top left corner and leaves the cursor alone, so
    // its siblings lie as if it were absent.
    if (a.is_float) {
      const KitRect& f = a.float_pos;
      Place(w, *child,
            KitRect{rc.left + f.left, rc.top + f.top, rc.left + f.right, rc.top + f.bottom});
      continue;
    }
    const KitRect& p = a.padding;
    const int size = along.count(child.get()) ? along[child.get()] : share;
    int cross = vertical ? a.width : a.height;
    const int cross_room = across - (vertical ? p.left + p.right : p.top + p.bottom);
    // A measured width is capped at the room across, while an explicit width is used as it is,
    // even if larger. When neither gives a positive size, the child fills the room across.
    if (cross <= 0 && vertical && a.auto_calc_width) {
      cross = std::min(NaturalWidth(w, *child), cross_room);
    }
    if (cross <= 0) cross = cross_room;
    KitRect placed;
    if (vertical) {
      // Padding is added before and after each child and is not merged between neighbours: a
      // bottom padding of 5 followed by a top padding of 3 leaves a gap of 8.
      cursor += p.top;
      placed = KitRect{rc.left + p.left, cursor, rc.left + p.left + cross, cursor + size};
      cursor += size + p.bottom;
    } else {
      cursor += p.left;
      placed = KitRect{cursor, rc.top + p.top, cursor + size, rc.top + p.top + cross};
      cursor += size + p.right;
    }
    Place(w, *child, placed);
  }
}

// Cairo reports a failed decode through the status of a surface object, not by a null pointer, so
// that object is destroyed here and turned into null. On success the caller owns the surface.
cairo_surface_t* DecodePng(const std::string& bytes) {
  struct Reader {
    const std::string* bytes;
    size_t at = 0;
  } reader{&bytes};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* data, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        // Cairo needs exactly the length it asked for or an error. Since at never passes the size,
        // the subtraction cannot wrap around.
        if (r->bytes->size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
        std::copy_n(r->bytes->data() + r->at, length, data);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) return s;
  cairo_surface_destroy(s);
  return nullptr;
}

// Skin paths ("img/x.png") come from the archive; Windows-form or native paths from the disk,
// where a file may be replaced (a downloaded picture), so those are read again when they change.
cairo_surface_t* Image(const std::wstring& name) {
  struct Entry {
    cairo_surface_t* surface = nullptr;
    std::filesystem::file_time_type stamp{};
  };
  static std::map<std::wstring, Entry> cache;
  if (name.empty()) return nullptr;
  std::filesystem::path file;
  // A drive letter or a leading slash selects the disk. Any other name, and a Windows path for
  // which ToNative gives nothing, leaves file empty and is looked up in the archive.
  if (name.size() > 1 && name[1] == L':') {
    if (auto native = ToNative(name)) file = *native;
  } else if (name[0] == L'/') {
    file = std::filesystem::path(ToUtf8(name));
  }
  std::error_code ec;
  const auto stamp =
      file.empty() ? std::filesystem::file_time_type{} : std::filesystem::last_write_time(file, ec);
  auto it = cache.find(name);
  // Archive entries always carry the default stamp, so they are read once. Failures are cached
  // too, as a null surface, and a disk file is tried again only when its stamp changes.
  if (it != cache.end() && it->second.stamp == stamp) return it->second.surface;
  Entry entry{nullptr, stamp};
  if (file.empty()) {
    if (std::optional<std::string> bytes = ReadSkinFile(ToUtf8(name))) {
      entry.surface = DecodePng(*bytes);
    }
  } else if (!ec) {
    entry.surface = cairo_image_surface_create_from_png(file.c_str());
    if (cairo_surface_status(entry.surface) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(entry.surface);
      entry.surface = nullptr;
    }
  }
  // The old surface is freed even when the new read failed, so a file that has vanished stops
  // being shown.
  if (it != cache.end() && it->second.surface) cairo_surface_destroy(it->second.surface);
  cache[name] = entry;
  return entry.surface;
}

// Stretches the whole image over the rectangle without keeping its proportions: a 10x20 image in a
// 100x40 rectangle is scaled by 10 across and 2 down. A missing image or an empty rectangle draws
// nothing.
void DrawImage(cairo_t* cr, const std::wstring& name, const KitRect& rc) {
  cairo_surface_t* image = Image(name);
  if (!image || rc.width() <= 0 || rc.height() <= 0) return;
  const int iw = cairo_image_surface_get_width(image);
  const int ih = cairo_image_surface_get_height(image);
  if (iw <= 0 || ih <= 0) return;
  cairo_save(cr);
  cairo_rectangle(cr, rc.left, rc.top, rc.width(), rc.height());
  cairo_clip(cr);
  cairo_translate(cr, rc.left, rc.top);
  cairo_scale(cr, static_cast<double>(rc.width()) / iw, static_cast<double>(rc.height()) / ih);
  cairo_set_source_surface(cr, image, 0, 0);
  // The filter belongs to the current source pattern, so it can be set only after the surface has
  // become the source.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);
}

// The top byte is the opacity: 0xFF336699 gives an opaque 0.2, 0.4, 0.6, while 0x00336699 would be
// invisible.
void SetColor(cairo_t* cr, uint32_t argb) {
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0,
                        (argb & 0xFF) / 255.0, ((argb >> 24) & 0xFF) / 255.0);
}

// Only adds to the path; the caller clips with it. Scaling by the radii lets unit circles serve as
// elliptic corners: 100x40 with radii 10 and 5 becomes 10 by 8 in scaled units. A radius of zero
// or less gives square corners.
void RoundedRect(cairo_t* cr, const KitRect& rc, double rx, double ry) {
  if (rx <= 0 || ry <= 0) {
    cairo_rectangle(cr, rc.left, rc.top, rc.width(), rc.height());
    return;
  }
  cairo_save(cr);
  cairo_new_sub_path(cr);
  cairo_translate(cr, rc.left, rc.top);
  cairo_scale(cr, rx, ry);
  const double w = rc.width() / rx, h = rc.height() / ry;
  cairo_arc(cr, w - 1, 1, 1, -G_PI / 2, 0);
  cairo_arc(cr, w - 1, h - 1, 1, 0, G_PI / 2);
  cairo_arc(cr, 1, h - 1, 1, G_PI / 2, G_PI);
  cairo_arc(cr, 1, 1, 1, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  // The path is not part of what cairo saves and restores, so it survives while the scaling is
  // undone.
  cairo_restore(cr);
}

void DrawText(cairo_t* cr, const WindowState& w, const Control& c) {
  const auto& a = c.attributes();
  if (a.text.empty()) return;
  const KitRect& pos = c.GetPos();
  const KitRect box{pos.left + a.text_padding.left, pos.top + a.text_padding.top,
                    pos.right - a.text_padding.right, pos.bottom - a.text_padding.bottom};
  if (box.width() <= 0 || box.height() <= 0) return;
  PangoLayout* layout = MakeLayout(cr, FontOf(w, a.font), a.text);
  // With word break pango aligns the lines inside the set width. Without it the layout has no
  // width, and x is shifted by hand below; doing both would move the text twice.
  if (a.word_break) {
    pango_layout_set_width(layout, box.width() * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout,
                               a.align == Control::Attributes::Align::kCenter  ? PANGO_ALIGN_CENTER
                               : a.align == Control::Attributes::Align::kRight ? PANGO_ALIGN_RIGHT
                                                                               : PANGO_ALIGN_LEFT);
  }
  PangoRectangle ink, logical;
  pango_layout_get_pixel_extents(layout, &ink, &logical);
  int x = box.left;
  if (!a.word_break) {
    // In a box of 100, a text of 60 starts 20 in. A text of 140 starts at -20 and the clip cuts
    // both ends equally.
    if (a.align == Control::Attributes::Align::kCenter) x += (box.width() - logical.width) / 2;
    if (a.align == Control::Attributes::Align::kRight) x += box.width() - logical.width;
  }
  int y = box.top;
  if (a.valign == Control::Attributes::VAlign::kCenter) y += (box.height() - logical.height) / 2;
  if (a.valign == Control::Attributes::VAlign::kBottom) y += box.height() - logical.height;
  cairo_save(cr);
  cairo_rectangle(cr, box.left, box.top, box.width(), box.height());
  cairo_clip(cr);
  SetColor(cr, a.text_color);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

// Paints from back to front: background, state image, text, then the children on top. An invisible
// control returns at once, which hides its whole subtree.
void PaintControl(cairo_t* cr, const WindowState& w, const Control& c) {
  const auto& a = c.attributes();
  if (!a.visible) return;
  const KitRect& pos = c.GetPos();
  cairo_save(cr);
  DrawImage(cr, a.bk_image, pos);
  switch (c.kind()) {
    case ControlKind::kButton: {
      const std::wstring* image = &a.normal_image;
      // Pressed wins over hot, a disabled button shows neither, and a state without a picture of
      // its own falls back to the normal image.
      if (a.enabled && &c == w.pressed && !a.pushed_image.empty()) {
        image = &a.pushed_image;
      } else if (a.enabled && &c == w.hot && !a.hot_image.empty()) {
        image = &a.hot_image;
      }
      DrawImage(cr, *image, pos);
      break;
    }
    case ControlKind::kOption:
      DrawImage(cr, a.selected && !a.selected_image.empty() ? a.selected_image : a.normal_image,
                pos);
      break;
    case ControlKind::kProgress:
      if (a.max > a.min) {
        const double fraction = std::clamp(
            static_cast<double>(a.value - a.min) / static_cast<double>(a.max - a.min), 0.0, 1.0);
        cairo_save(cr);
        RoundedRect(cr, pos, a.border_round.left, a.border_round.top);
        cairo_clip(cr);
        // This clip narrows the rounded one, so the image is uncovered from the left at full size
        // and not squeezed. With min 0, max 200 and value 50, a bar 300 wide shows its first 75
        // pixels.
        cairo_rectangle(cr, pos.left, pos.top, pos.width() * fraction, pos.height());
        cairo_clip(cr);
        DrawImage(cr, a.fore_image, pos);
        cairo_restore(cr);
      }
      break;
    default:
      break;
  }
  if (c.Is(KindCheck::kLabel)) DrawText(cr, w, c);
  for (const auto& child : c.children()) PaintControl(cr, w, *child);
  cairo_restore(cr);
}

}  // namespace

// Pango needs a cairo context even to measure, so a 1x1 scratch surface supplies one. The logical
// width is used, which counts the advance of spaces as well as the inked part.
int MeasureTextWidth(const FontChoice& font, const std::wstring& text) {
  if (text.empty()) return 0;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
  cairo_t* cr = cairo_create(surface);
  PangoLayout* layout = MakeLayout(cr, font, text);
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return logical.width;
}

// Works only while layout_dirty is set, so a change that affects positions has to set it. Without
// a root the flag stays set, and the layout is done once there is one.
void ArrangeWindow(WindowState& w) {
  if (!w.layout_dirty || !w.root) return;
  Place(w, *w.root, KitRect{0, 0, w.width, w.height});
  w.layout_dirty = false;
}

void PaintWindow(WindowState& w, cairo_surface_t* surface) {
  ArrangeWindow(w);
  cairo_t* cr = cairo_create(surface);
  // The corners outside the rounded frame show the frame's shadow colour.
  cairo_set_source_rgb(cr, 0x33 / 255.0, 0x33 / 255.0, 0x33 / 255.0);
  cairo_paint(cr);
  // This clip stays in force for the whole control tree, so no control can paint over the corners.
  RoundedRect(cr, KitRect{0, 0, w.width, w.height}, w.round_w, w.round_h);
  cairo_clip(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  if (w.root) PaintControl(cr, w, *w.root);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
}

// The caller owns the surface. Its sides are at least one pixel, even for a window with no size
// yet, and its RGB24 format is the one XWindow::Present expects.
cairo_surface_t* RenderWindow(WindowState& w) {
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(w.width, 1), std::max(w.height, 1));
  PaintWindow(w, surface);
  return surface;
}

}  // namespace platform
