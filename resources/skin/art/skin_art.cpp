// Draws every picture of the skin into a folder (the img/ of the skin archive), at build time:
//   skin_art <out-folder>
// The pictures are flat shapes in the product's colours; their names and sizes are those the
// layouts and the windows use.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Channels run from 0 to 1, as cairo expects; a colour is opaque unless an alpha is given.
struct Rgb {
  double r, g, b, a = 1.0;
};

// Splits 0xRRGGBB into channels: 0x0080FF gives r 0, g 128/255 (about 0.5) and b 1.
Rgb Hex(unsigned v, double a = 1.0) {
  return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0, a};
}

void Set(cairo_t* cr, Rgb c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// Only adds the outline to the path; the caller sets the colour and then fills or strokes. The
// radius is capped at half the shorter side so that opposite corners can't overlap.
void Rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::min(r, std::min(w, h) / 2);
  // Without a new sub-path, cairo would draw a line from the current point to the start of the
  // first arc.
  cairo_new_sub_path(cr);
  // Angles grow clockwise because y points down, so -kPi / 2 is the top. The arcs go round from
  // the top right corner, and cairo joins them with the straight sides.
  cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
  cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
  cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

// Draws one string centred on (cx, cy), with px as the font size in pixels.
void Text(cairo_t* cr, const char* text, double px, bool bold, Rgb color, double cx, double cy) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* desc = pango_font_description_from_string("WenQuanYi Micro Hei");
  // An absolute size is in Pango units per pixel and not in points, so the result doesn't depend
  // on a screen resolution setting.
  pango_font_description_set_absolute_size(desc, px * PANGO_SCALE);
  pango_font_description_set_weight(desc, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout, desc);
  // The layout has taken its own copy of the description, so it can be freed already.
  pango_font_description_free(desc);
  pango_layout_set_text(layout, text, -1);
  PangoRectangle logical;
  // The logical box follows the font's line height and not the ink of the glyphs, so the vertical
  // position doesn't shift with the characters used.
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  Set(cr, color);
  // Pango draws from the top left corner of the layout, hence the step back by half the width and
  // height.
  cairo_move_to(cr, cx - logical.width / 2.0, cy - logical.height / 2.0);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

// The product's mark: a small ark on two waves.
void Mark(cairo_t* cr, double x, double y, double size, Rgb hull) {
  // The matching restore undoes the move and the scaling below, along with the line width and
  // colour, so the caller's drawing state is unchanged.
  cairo_save(cr);
  cairo_translate(cr, x, y);
  // Everything below is drawn on a 100 x 100 grid. At size 16 the factor is 0.16, and the 4-unit
  // wave lines come out 0.64 pixels wide.
  cairo_scale(cr, size / 100.0, size / 100.0);
  Rounded(cr, 0, 0, 100, 100, 22);
  cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 100, 100);
  cairo_pattern_add_color_stop_rgb(g, 0, 0.16, 0.62, 1.0);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.0, 0.36, 0.86);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  // The context holds its own reference while the pattern is its source, so this only gives up
  // ours.
  cairo_pattern_destroy(g);
  Set(cr, hull);
  // The hull narrows from 64 units at the deck to 40 at the keel. The cabin ends at y 50, which
  // leaves a 2-unit gap above the deck.
  cairo_move_to(cr, 18, 52);
  cairo_line_to(cr, 82, 52);
  cairo_line_to(cr, 70, 70);
  cairo_line_to(cr, 30, 70);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_rectangle(cr, 34, 34, 32, 16);
  cairo_fill(cr);
  cairo_set_line_width(cr, 4);
  for (int i = 0; i < 2; ++i) {
    // The two waves lie at y 78 and 87, below the keel at 70.
    const double wy = 78 + i * 9;
    cairo_move_to(cr, 20, wy);
    cairo_curve_to(cr, 35, wy - 6, 45, wy + 6, 60, wy);
    cairo_curve_to(cr, 70, wy - 5, 75, wy + 4, 82, wy);
    cairo_stroke(cr);
  }
  cairo_restore(cr);
}

// Paints the whole surface, so the width isn't needed; h only sets where the vertical gradient
// reaches its bottom colour.
void Background(cairo_t* cr, int, int h, Rgb top, Rgb bottom) {
  cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 0, h);
  cairo_pattern_add_color_stop_rgba(g, 0, top.r, top.g, top.b, top.a);
  cairo_pattern_add_color_stop_rgba(g, 1, bottom.r, bottom.g, bottom.b, bottom.a);
  cairo_set_source(cr, g);
  cairo_paint(cr);
  cairo_pattern_destroy(g);
}

void Button(cairo_t* cr, int w, int h, Rgb fill, Rgb border) {
  // The half-pixel inset puts the 1-pixel border on pixel centres; on whole coordinates it would
  // be smeared over two pixels.
  Rounded(cr, 0.5, 0.5, w - 1, h - 1, 4);
  Set(cr, fill);
  // Keeps the path after filling, so that the border follows the same outline.
  cairo_fill_preserve(cr);
  Set(cr, border);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

// The coordinates are fixed for a 16 x 16 picture, with the two strokes crossing at its centre (8,
// 8).
void Cross(cairo_t* cr, Rgb color) {
  Set(cr, color);
  cairo_set_line_width(cr, 1.6);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_move_to(cr, 3.5, 3.5);
  cairo_line_to(cr, 12.5, 12.5);
  cairo_move_to(cr, 12.5, 3.5);
  cairo_line_to(cr, 3.5, 12.5);
  cairo_stroke(cr);
}

void Chevron(cairo_t* cr, bool up, Rgb color) {
  Set(cr, color);
  cairo_set_line_width(cr, 1.6);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  // y grows downwards, so the upward form has its middle point at the smaller value: 10, 5.5, 10
  // against 6, 10.5, 6.
  cairo_move_to(cr, 3.5, up ? 10 : 6);
  cairo_line_to(cr, 8, up ? 5.5 : 10.5);
  cairo_line_to(cr, 12.5, up ? 10 : 6);
  cairo_stroke(cr);
}

// The index must be 0 to 3: it selects one entry from each of the four parallel tables.
void Carousel(cairo_t* cr, int index) {
  static const unsigned kTop[] = {0xD6EBFF, 0xE3F7EC, 0xFFF1DC, 0xEDE6FF};
  static const unsigned kBottom[] = {0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF};
  static const unsigned kAccent[] = {0x0080FF, 0x12A150, 0xF08A00, 0x6B4EFF};
  static const char* kLines[] = {"海量安卓应用，电脑上畅玩", "多开同步，办公娱乐两不误",
                                 "键鼠操控，大屏体验更出色", "安全稳定，一键安装即用"};
  Background(cr, 664, 355, Hex(kTop[index]), Hex(kBottom[index]));
  for (int i = 0; i < 6; ++i) {
    // Position and radius come from fixed arithmetic, so each build draws the same circles. For
    // index 1 and i 2: x = 80 + 200 + 37 = 317, y = 120 + 135 % 90 = 165, radius = 18 + 19 = 37.
    cairo_arc(cr, 80 + i * 100 + (index * 37 % 50), 120 + ((i * 53 + index * 29) % 90),
              18 + (i * 7 + index * 5) % 24, 0, 2 * kPi);
    // The opacity cycles through 0.12, 0.16 and 0.20, faint enough to stay in the background.
    Set(cr, Hex(kAccent[index], 0.12 + 0.04 * (i % 3)));
    cairo_fill(cr);
  }
  // A laptop with a phone screen on it.
  Rounded(cr, 232, 96, 200, 124, 8);
  Set(cr, Hex(0x2B2F38));
  cairo_fill(cr);
  // The screen sits 10 pixels inside the lid on the left, right and top. Lid, screen and base all
  // share the centre x = 332, half of the 664-pixel width.
  Rounded(cr, 242, 106, 180, 104, 4);
  Set(cr, Hex(kAccent[index], 0.85));
  cairo_fill(cr);
  Rounded(cr, 212, 220, 240, 10, 4);
  Set(cr, Hex(0x4A505C));
  cairo_fill(cr);
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 4; ++c) {
      // The four columns run from x 262 to 402, which leaves 20 pixels to the screen's edge on
      // both sides.
      Rounded(cr, 262 + c * 38, 120 + r * 42, 26, 26, 6);
      Set(cr, Hex(0xFFFFFF, 0.9));
      cairo_fill(cr);
    }
  }
  Text(cr, kLines[index], 22, true, Hex(0x262626), 332, 272);
}

using Painter = std::function<void(cairo_t*)>;

// Runs the painter on a fresh surface of w x h pixels and saves it as a PNG. The folder must
// already exist, as nothing here creates it. A failure is printed and returned, not thrown.
bool Write(const std::string& folder, const char* name, int w, int h, const Painter& paint) {
  // A new image surface is fully transparent, so whatever a painter leaves untouched, such as the
  // corners of a rounded button, stays see-through.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surface);
  paint(cr);
  cairo_destroy(cr);
  const std::string path = folder + "/" + name;
  const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  if (!ok) std::fprintf(stderr, "skin_art: cannot write %s\n", path.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: skin_art <out-folder>\n");
    return 2;
  }
  const std::string out = argv[1];
  const Rgb blue = Hex(0x0080FF), blue_dark = Hex(0x0066D6), grey = Hex(0xE6E6E6);
  bool ok = true;
  auto add = [&](const char* name, int w, int h, const Painter& paint) {
    // Write stands first so that it runs even after an earlier failure; with `ok` first, the rest
    // of the pictures would be skipped.
    ok = Write(out, name, w, h, paint) && ok;
  };

  auto main_bkg = [](int h) {
    // The height is captured by value because the returned painter outlives this call.
    return [h](cairo_t* cr) {
      Background(cr, 664, h, Hex(0xE8F3FF), Hex(0xFFFFFF));
      // Covers the gradient with white from y 355, the height of the carousel pictures, to the
      // bottom: 125 rows at height 480 and 241 at 596.
      cairo_rectangle(cr, 0, 355, 664, h - 355);
      Set(cr, Hex(0xFFFFFF));
      cairo_fill(cr);
    };
  };
  add("bkg_main.png", 664, 480, main_bkg(480));
  add("bkg_custom_install.png", 664, 596, main_bkg(596));
  add("bkg_message.png", 464, 220,
      [](cairo_t* cr) { Background(cr, 464, 220, Hex(0xEEF6FF), Hex(0xFFFFFF)); });
  add("bkg_sdk_main.png", 606, 412,
      [](cairo_t* cr) { Background(cr, 606, 412, Hex(0xE4F1FF), Hex(0xFFFFFF)); });
  add("wmx_title.png", 88, 16, [](cairo_t* cr) {
    Mark(cr, 0, 0, 16, Hex(0xFFFFFF));
    Text(cr, "澜屿匣舟", 13, true, Hex(0x1F2329), 54, 8);
  });
  add("wmx.png", 120, 160, [](cairo_t* cr) {
    // The mark spans x 10 to 110 of the 120-pixel width, so it is centred over the text at x 60.
    Mark(cr, 10, 4, 100, Hex(0xFFFFFF));
    Text(cr, "澜屿匣舟", 22, true, Hex(0x1F2329), 60, 136);
  });
  add("app_logo.png", 104, 104, [](cairo_t* cr) { Mark(cr, 0, 0, 104, Hex(0xFFFFFF)); });
  add("sdk_wmx.png", 104, 104, [](cairo_t* cr) { Mark(cr, 0, 0, 104, Hex(0xFFFFFF)); });
  for (int i = 0; i < 4; ++i) {
    // The string has to live until add returns, since add takes only a pointer to its characters.
    const std::string name = "carousel_" + std::to_string(i) + ".png";
    add(name.c_str(), 664, 355, [i](cairo_t* cr) { Carousel(cr, i); });
  }
  add("carousel_enable_btn.png", 12, 12, [&](cairo_t* cr) {
    cairo_arc(cr, 6, 6, 4, 0, 2 * kPi);
    Set(cr, blue);
    cairo_fill(cr);
  });
  add("carousel_disable_btn.png", 12, 12, [](cairo_t* cr) {
    cairo_arc(cr, 6, 6, 4, 0, 2 * kPi);
    Set(cr, Hex(0xC4C4C4));
    cairo_fill(cr);
  });
  add("close_btn_normal.png", 16, 16, [](cairo_t* cr) { Cross(cr, Hex(0x595959)); });
  add("close_btn_hover.png", 16, 16, [](cairo_t* cr) { Cross(cr, Hex(0xFF3B30)); });
  auto minimum = [](Rgb c) {
    return [c](cairo_t* cr) {
      Set(cr, c);
      // A bar 10 pixels wide with 3 pixels free on each side.
      cairo_rectangle(cr, 3, 7.5, 10, 1.6);
      cairo_fill(cr);
    };
  };
  add("minimum_btn_normal.png", 16, 16, minimum(Hex(0x595959)));
  add("minimum_btn_hover.png", 16, 16, minimum(blue));
  add("expand_down_btn_normal.png", 16, 16, [&](cairo_t* cr) { Chevron(cr, false, blue); });
  add("expand_down_btn_hover.png", 16, 16, [&](cairo_t* cr) { Chevron(cr, false, blue_dark); });
  add("expand_up_btn_normal.png", 16, 16, [&](cairo_t* cr) { Chevron(cr, true, blue); });
  add("expand_up_btn_hover.png", 16, 16, [&](cairo_t* cr) { Chevron(cr, true, blue_dark); });
  add("normal_opt.png", 16, 16, [](cairo_t* cr) {
    Rounded(cr, 1.5, 1.5, 13, 13, 3);
    Set(cr, Hex(0xFFFFFF));
    cairo_fill_preserve(cr);
    Set(cr, Hex(0xA9A9A9));
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
  });
  add("select_opt.png", 16, 16, [&](cairo_t* cr) {
    Rounded(cr, 1, 1, 14, 14, 3);
    Set(cr, blue);
    cairo_fill(cr);
    Set(cr, Hex(0xFFFFFF));
    cairo_set_line_width(cr, 1.8);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    // The tick goes down to its low point at (7, 10.5) and then up to the right.
    cairo_move_to(cr, 4.5, 8);
    cairo_line_to(cr, 7, 10.5);
    cairo_line_to(cr, 11.5, 5.5);
    cairo_stroke(cr);
  });
  auto main_btn = [](Rgb fill, bool app) {
    return [fill, app](cairo_t* cr) {
      // A radius of 21 is half the height of 42, so both ends are full half circles.
      Rounded(cr, 0, 0, 148, 42, 21);
      Set(cr, fill);
      cairo_fill(cr);
      // The 20-pixel mark has 11 pixels above and below it, and sits at the left so the middle
      // stays free.
      if (app) Mark(cr, 22, 11, 20, Hex(0xFFFFFF));
    };
  };
  add("main_btn_normal.png", 148, 42, main_btn(blue, false));
  add("main_btn_hover.png", 148, 42, main_btn(blue_dark, false));
  add("main_btn_disable.png", 148, 42, main_btn(grey, false));
  add("main_app_btn_normal.png", 148, 42, main_btn(blue, true));
  add("main_app_btn_hover.png", 148, 42, main_btn(blue_dark, true));
  add("main_app_btn_disable.png", 148, 42, main_btn(grey, true));
  add("browse_btn_normal.png", 72, 28,
      [](cairo_t* cr) { Button(cr, 72, 28, Hex(0xFFFFFF), Hex(0xC7E0FF)); });
  add("browse_btn_hover.png", 72, 28,
      [](cairo_t* cr) { Button(cr, 72, 28, Hex(0xEAF4FF), Hex(0x0080FF)); });
  add("custom_install_edit.png", 614, 32,
      [](cairo_t* cr) { Button(cr, 614, 32, Hex(0xF2F2F2), Hex(0xE0E0E0)); });
  add("feedback_icon.png", 17, 17, [&](cairo_t* cr) {
    Rounded(cr, 1.5, 2.5, 14, 10, 3);
    // Starts a second sub-path for the bubble's tail, so the single stroke below draws both with
    // the same line.
    cairo_move_to(cr, 5, 12.5);
    cairo_line_to(cr, 4, 15.5);
    cairo_line_to(cr, 8.5, 12.5);
    Set(cr, blue);
    cairo_set_line_width(cr, 1.4);
    cairo_stroke(cr);
    for (int i = 0; i < 3; ++i) {
      // The dots are at x 5.5, 8.5 and 11.5, centred in the 17-pixel width. Each fill clears the
      // path, so no line joins them.
      cairo_arc(cr, 5.5 + i * 3, 7.5, 0.9, 0, 2 * kPi);
      cairo_fill(cr);
    }
  });
  add("process_normal.png", 614, 4, [](cairo_t* cr) {
    Set(cr, Hex(0xE5E5E5));
    cairo_paint(cr);
  });
  add("process_light.png", 614, 4, [](cairo_t* cr) {
    // The gradient spans the full 614 pixels, so a part cut from the left shows only the lighter
    // end.
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 614, 0);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.25, 0.68, 1.0);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.0, 0.45, 0.95);
    cairo_set_source(cr, g);
    cairo_paint(cr);
    cairo_pattern_destroy(g);
  });
  // Giving the border the fill's colour leaves no visible outline.
  add("confirm_btn_normal.png", 112, 40, [&](cairo_t* cr) { Button(cr, 112, 40, blue, blue); });
  add("confirm_btn_hover.png", 112, 40,
      [&](cairo_t* cr) { Button(cr, 112, 40, blue_dark, blue_dark); });
  add("cancel_btn_normal.png", 112, 40,
      [](cairo_t* cr) { Button(cr, 112, 40, Hex(0xFFFFFF), Hex(0xD9D9D9)); });
  add("cancel_btn_hover.png", 112, 40,
      [](cairo_t* cr) { Button(cr, 112, 40, Hex(0xF5F5F5), Hex(0xBFBFBF)); });
  add("sdk_confirm_btn_normal.png", 136, 48, [&](cairo_t* cr) { Button(cr, 136, 48, blue, blue); });
  add("sdk_confirm_btn_hover.png", 136, 48,
      [&](cairo_t* cr) { Button(cr, 136, 48, blue_dark, blue_dark); });
  add("sdk_confirm_btn_disable.png", 136, 48,
      [&](cairo_t* cr) { Button(cr, 136, 48, grey, grey); });
  add("sdk_cancel_btn_normal.png", 136, 48,
      [](cairo_t* cr) { Button(cr, 136, 48, Hex(0xFFFFFF), Hex(0xD9D9D9)); });
  add("sdk_cancel_btn_hover.png", 136, 48,
      [](cairo_t* cr) { Button(cr, 136, 48, Hex(0xF5F5F5), Hex(0xBFBFBF)); });
  add("edition_tag.png", 47, 21, [](cairo_t* cr) {
    Rounded(cr, 0, 0, 47, 21, 10);
    Set(cr, Hex(0xFF8A00));
    cairo_fill(cr);
    Text(cr, "SDK", 12, true, Hex(0xFFFFFF), 23.5, 10.5);
  });
  add("arrow.png", 39, 28, [&](cairo_t* cr) {
    Set(cr, blue);
    // The shaft is 8 pixels high and the head 24, both centred on y 14, the middle of the picture.
    cairo_move_to(cr, 2, 10);
    cairo_line_to(cr, 24, 10);
    cairo_line_to(cr, 24, 2);
    cairo_line_to(cr, 37, 14);
    cairo_line_to(cr, 24, 26);
    cairo_line_to(cr, 24, 18);
    cairo_line_to(cr, 2, 18);
    cairo_close_path(cr);
    cairo_fill(cr);
  });
  // Lands next to the output folder and not in it, because Write simply joins the folder and the
  // name.
  add("../icon.png", 64, 64, [](cairo_t* cr) { Mark(cr, 0, 0, 64, Hex(0xFFFFFF)); });
  // One failed picture is enough for exit code 1, though the others have still been tried; wrong
  // usage gives 2.
  return ok ? 0 : 1;
}
