/*
 * Draws model and capability icons as HTML, either as complete inline SVG or as references into a
 * sprite shared by the page. A model icon value is tried as an "asset:" image first; otherwise it
 * is reduced to an outline name, found by binary search in the sorted shape tables, with a
 * fallback drawing on a miss. Capability codes go through one small table that supplies title,
 * icon name and colour classes. IconSprite collects symbols while its two drawing methods run, and
 * Write emits only what has been collected by then, so call it after the last reference.
 */
#include "views/icons.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "views/icon_shapes.hpp"
#include "views/shell.hpp"

namespace qv::views {

namespace {

// lower_bound stops at the first name not less than the wanted one, so the equality test is needed
// to tell a hit from the next larger name. An entry out of sorted order may not be found.
const detail::IconShape* FindEntry(const detail::IconShape* table, std::size_t n, std::string_view name) {
  const auto* end = table + n;
  const auto* it =
      std::lower_bound(table, end, name, [](const detail::IconShape& s, std::string_view k) { return s.name < k; });
  return it != end && it->name == name ? it : nullptr;
}

// An empty view means "not found". An entry with empty shapes would be treated the same way by the
// callers.
std::string_view FindShapes(const detail::IconShape* table, std::size_t n, std::string_view name) {
  const auto* e = FindEntry(table, n, name);
  return e != nullptr ? e->shapes : std::string_view{};
}

// The code is stored in upper case for FindCapability. The icon is a key into the capability shape
// table, and a key missing there draws the circled plus below.
struct Capability {
  std::string_view code;
  std::string_view title;
  std::string_view icon;
  std::string_view tone;
};

// In the order of the database enum.
constexpr Capability kCapabilities[] = {
    {"TEXT", "Teks", "type", "text-sky-600 bg-sky-500/10 dark:text-sky-400"},
    {"IMAGE", "Gambar (masukan)", "image", "text-violet-600 bg-violet-500/10 dark:text-violet-400"},
    {"IMAGE_GEN", "Generasi gambar", "image-plus", "text-purple-600 bg-purple-500/10 dark:text-purple-400"},
    {"VIDEO", "Video", "video", "text-pink-600 bg-pink-500/10 dark:text-pink-400"},
    {"AUDIO", "Audio", "mic", "text-amber-600 bg-amber-500/10 dark:text-amber-400"},
    {"EMBEDDING", "Embedding", "waypoints", "text-teal-600 bg-teal-500/10 dark:text-teal-400"},
    {"RERANK", "Rerank", "list-ordered", "text-indigo-600 bg-indigo-500/10 dark:text-indigo-400"},
    {"TOOL", "Tool/function calling", "wrench", "text-orange-600 bg-orange-500/10 dark:text-orange-400"},
    {"JSON", "JSON terstruktur", "braces", "text-emerald-600 bg-emerald-500/10 dark:text-emerald-400"},
    {"REASONING", "Reasoning", "brain", "text-fuchsia-600 bg-fuchsia-500/10 dark:text-fuchsia-400"},
};
constexpr std::string_view kUnknownCapabilityShapes =
    R"(<circle cx="12" cy="12" r="9"/><path d="M12 8v8"/><path d="M8 12h8"/>)";
constexpr std::string_view kUnknownTone = "text-[var(--fg-muted)] bg-[var(--border)]";

// Compares an upper-cased copy, so "image_gen" finds IMAGE_GEN. The result points into the
// constant table and stays valid after the argument is gone; nullptr means an unknown code.
const Capability* FindCapability(std::string_view capability) {
  const std::string up = ToUpperASCII(capability);
  for (const auto& c : kCapabilities) {
    if (c.code == up) return &c;
  }
  return nullptr;
}

}  // namespace

// An empty result tells callers to draw an outline icon instead. For example " asset: x.svg " is
// trimmed, loses its six-character prefix, is trimmed again, and becomes staticURL("icons/x.svg").
std::string assetIconURL(std::string_view icon) {
  const auto v = TrimSpace(icon);
  if (!v.starts_with("asset:")) return {};
  const auto file = TrimSpace(v.substr(6));
  // A separator could lead the URL out of the icons folder, so the value is refused and the
  // drawing methods go on to the outline lookup.
  if (file.empty() || file.find_first_of("/\\") != std::string_view::npos) return {};
  return staticURL(std::string("icons/").append(file));
}

std::string lucideIconName(std::string_view icon) {
  auto v = TrimSpace(icon);
  // The prefix is matched before lower-casing, so only the lower-case form is dropped. "lucide:
  // Bot" becomes " Bot", then "Bot", then "bot".
  if (v.starts_with("lucide:")) v = TrimSpace(v.substr(7));
  if (v.empty()) return "bot";
  return ToLowerASCII(v);
}

void ModelIcon(Html h, std::string_view icon, std::string_view sizeClass) {
  if (const auto url = assetIconURL(icon); !url.empty()) {
    // The span takes the size and the image fills it, keeping its proportions through
    // object-contain. The empty alt marks the image as decoration.
    h.el("span", {{"class", Cat{"inline-flex shrink-0 items-center justify-center ", sizeClass}}}, [&] {
      h.leaf("img", {{"src", url}, {"alt", ""}, {"class", "block h-full w-full min-h-[1px] min-w-[1px] object-contain"}});
    });
    return;
  }
  auto shapes = FindShapes(detail::kModelIconShapes, detail::kModelIconShapesCount, lucideIconName(icon));
  // lucideIconName gives "bot" only for empty values; this second lookup covers names the table
  // lacks.
  if (shapes.empty()) shapes = FindShapes(detail::kModelIconShapes, detail::kModelIconShapesCount, "bot");
  h.el("svg",
       {{"xmlns", "http://www.w3.org/2000/svg"},
        {"viewBox", "0 0 24 24"},
        {"fill", "none"},
        {"stroke", "currentColor"},
        {"stroke-width", "1.75"},
        {"stroke-linecap", "round"},
        {"stroke-linejoin", "round"},
        {"class", Cat{sizeClass, " shrink-0"}},
        {"aria-hidden", "true"}},
       [&] { h.raw(Raw::Trusted(shapes)); });
}

void CapabilityIcon(Html h, std::string_view capability, std::string_view sizeClass) {
  const auto title = capabilityTitle(capability);
  // For an unlisted code such as "vision" the helpers give the title "vision", the icon name
  // "unknown" and the muted tone.
  const auto shapes =
      FindShapes(detail::kCapabilityIconShapes, detail::kCapabilityIconShapesCount, capabilityIconName(capability));
  h.el("span",
       {{"class", Cat{"inline-flex shrink-0 items-center justify-center rounded p-0.5 ", capabilityIconTone(capability)}},
        {"title", title}},
       [&] {
         h.el("svg",
              {{"xmlns", "http://www.w3.org/2000/svg"},
               {"viewBox", "0 0 24 24"},
               {"fill", "none"},
               {"stroke", "currentColor"},
               {"stroke-width", "2"},
               {"stroke-linecap", "round"},
               {"stroke-linejoin", "round"},
               {"class", sizeClass},
               {"aria-hidden", "true"}},
              [&] {
                // Written as markup without escaping. The text comes from the static tables or the
                // constant above; the capability only selects which.
                h.raw(Raw::Trusted(shapes.empty() ? kUnknownCapabilityShapes : shapes));
              });
       });
}

// ---------- sprite ----------

std::string_view IconSprite::Use(std::string_view name, std::string_view shapes, bool capability) {
  // A symbol is identified by name and kind together, because both tables may hold the same name.
  // An icon "image" of each kind gets the separate ids icon-image and icon-cap-image.
  for (const auto& s : used_) {
    if (s.capability == capability && s.id == name) return s.id;
  }
  used_.push_back({name, shapes, capability});
  return name;
}

void IconSprite::ModelIcon(Html h, std::string_view icon, std::string_view sizeClass) {
  if (!assetIconURL(icon).empty()) {
    // The qualifier is needed: a plain ModelIcon here would name this member and recurse without
    // end.
    views::ModelIcon(h, icon, sizeClass);
    return;
  }
  const auto* entry = FindEntry(detail::kModelIconShapes, detail::kModelIconShapesCount, lucideIconName(icon));
  // The entry is dereferenced next, so the model table must contain "bot".
  if (entry == nullptr) entry = FindEntry(detail::kModelIconShapes, detail::kModelIconShapesCount, "bot");
  // Passes the table's own name, not the string from lucideIconName, which is a temporary already
  // destroyed here while the sprite keeps only a view.
  const auto id = Use(entry->name, entry->shapes, false);
  h.el("svg", {{"viewBox", "0 0 24 24"}, {"class", Cat{sizeClass, " shrink-0"}}, {"aria-hidden", "true"}},
       [&] { h.el("use", {{"href", Cat{"#icon-", id}}}); });
}

void IconSprite::CapabilityIcon(Html h, std::string_view capability, std::string_view sizeClass) {
  const auto name = capabilityIconName(capability);
  const auto* entry = FindEntry(detail::kCapabilityIconShapes, detail::kCapabilityIconShapesCount, name);
  // Unknown capabilities share one drawing, under a name no table holds.
  const auto id = entry != nullptr ? Use(entry->name, entry->shapes, true) : Use("-unknown", kUnknownCapabilityShapes, true);
  h.el("span",
       {{"class", Cat{"inline-flex shrink-0 items-center justify-center rounded p-0.5 ", capabilityIconTone(capability)}},
        {"title", capabilityTitle(capability)}},
       [&] {
         // A capability whose icon "type" is in the table refers to #icon-cap-type, and an
         // unlisted one to #icon-cap--unknown. Write must build its ids from the same prefixes.
         h.el("svg", {{"viewBox", "0 0 24 24"}, {"class", sizeClass}, {"aria-hidden", "true"}},
              [&] { h.el("use", {{"href", Cat{"#icon-cap-", id}}}); });
       });
}

void IconSprite::Write(Html h) const {
  if (used_.empty()) return;
  h.el("svg", {{"class", "hidden"}, {"aria-hidden", "true"}}, [&] {
    for (const auto& s : used_) {
      // The stroke settings of the inline icons, on a group inside the
      // symbol, so every reference draws with them.
      h.el("symbol", {{"id", Cat{s.capability ? "icon-cap-" : "icon-", s.id}}, {"viewBox", "0 0 24 24"}}, [&] {
        // The widths 2 and 1.75 repeat those of the inline CapabilityIcon and ModelIcon; change
        // them together or the two forms will look different.
        h.el("g",
             {{"fill", "none"},
              {"stroke", "currentColor"},
              {"stroke-width", s.capability ? "2" : "1.75"},
              {"stroke-linecap", "round"},
              {"stroke-linejoin", "round"}},
             [&] { h.raw(Raw::Trusted(s.shapes)); });
      });
    }
  });
}

void CapabilityIconStrip(Html h, std::span<const std::string> capabilities, IconSprite* sprite) {
  if (capabilities.empty()) return;
  h.el("div", {{"class", "flex max-w-[13rem] items-center gap-1 overflow-x-auto whitespace-nowrap"}}, [&] {
    for (const auto& c : capabilities) {
      // With a sprite the glyphs are only references, so the caller must still call Write on it.
      // Without one each glyph carries its own drawing.
      if (sprite != nullptr) {
        sprite->CapabilityIcon(h, c, "h-3.5 w-3.5 m-0.5");
      } else {
        CapabilityIcon(h, c, "h-3.5 w-3.5 m-0.5");
      }
    }
  });
}

std::string capabilityTitle(std::string_view capability) {
  const auto* c = FindCapability(capability);
  // An unknown code is returned as given, in its original letter case, so it still shows a label.
  return c != nullptr ? std::string(c->title) : std::string(capability);
}

std::string_view capabilityIconName(std::string_view capability) noexcept {
  const auto* c = FindCapability(capability);
  return c != nullptr ? c->icon : "unknown";
}

std::string_view capabilityIconTone(std::string_view capability) noexcept {
  const auto* c = FindCapability(capability);
  return c != nullptr ? c->tone : kUnknownTone;
}

std::string capabilityChipClass(std::string_view capability) {
  return "border-[var(--border)] " + std::string(capabilityIconTone(capability));
}

}  // namespace qv::views
