/*
 * Draws an inline SVG in which model chips on the left join a core circle, and fixed lines lead
 * from there to an endpoint label. The first raw call opens the svg element and the last one
 * closes it, so what the loop writes must stay between them. Pointing at a chip sets the variable
 * hot on the surrounding div, and the chip's live path and tip compare it with their own state
 * key.
 */
#include "views/pipeline.hpp"

#include <iterator>
#include <string>

namespace qv::views {

void PipelineSVG(Html h, std::span<const std::string> models) {
  h.el("div", {{"class", "max-w-lg"}, {"x-data", "{ hot: '' }"}}, [&] {
    h.raw(R"SVG(<svg viewBox="0 0 520 260" class="h-40 w-full md:h-56" role="img" aria-label="Alur agregasi model ke endpoint">)SVG"
          R"SVG(<defs><marker id="qvl-arrow" viewBox="0 0 10 10" refX="8" refY="5" markerWidth="6" markerHeight="6" orient="auto-start-reverse"><path d="M0 0L10 5L0 10z" fill="var(--brand-live)"/></marker></defs>)SVG");
    struct Chip {
      int y;
      const char* label;
      const char* dot;
      const char* state;
      // The path must start at the chip's right middle, (128, y + 18), and end at x 234, the left
      // edge of the core's ring (258 - 24). Moving a chip therefore means changing y and path
      // together.
      const char* path;
      const char* delay;
      const char* tip;
    };
    // The chips name models the catalog serves; the states beside them
    // only show what the gateway does with an account's circuit.
    static constexpr Chip chips[] = {
        {22, "", "oklch(0.72 0.17 152)", "m1", "M128 40 C190 40 200 130 234 130", "pipeline-d1", "aktif · 240 ms"},
        {112, "", "oklch(0.72 0.17 152)", "m2", "M128 130 L234 130", "pipeline-d2", "half-open · 1180 ms"},
        {202, "", "oklch(0.80 0.15 85)", "m3", "M128 220 C190 220 200 130 234 130", "pipeline-d3", "cooldown · 30 s"},
    };
    // The shorter of table and list decides: two models draw two chips, five draw three, and none
    // leaves the core with its outgoing lines.
    for (std::size_t i = 0; i < std::size(chips) && i < models.size(); ++i) {
      const Chip& c = chips[i];
      // A long slug is cut to what the chip holds.
      std::string label = models[i];
      // Sizes are in bytes: a 14-byte slug stays whole, a 16-byte one keeps its first 13 and gains
      // the ellipsis.
      if (label.size() > 14) label = label.substr(0, 13) + "…";
      const std::string y = std::to_string(c.y);
      // For y = 22 the chip spans 22 to 58, its dot sits at 40 and its text baseline at 44.
      const std::string ty = std::to_string(c.y + 22);
      const std::string cy = std::to_string(c.y + 18);
      // State "m1" gives hot === 'm1' ? 'pipeline-hot' : ''. The key lands inside a quoted script
      // string, so it must hold no quote.
      const std::string hot = std::string("hot === '") + c.state + "' ? 'pipeline-hot' : ''";
      h.el("path", {{"d", c.path}, {"class", "pipeline-line"}, {"fill", "none"}});
      h.el("path", {{"d", c.path}, {"class", Cx{"pipeline-live", c.delay}}, {":class", hot}, {"fill", "none"}});
      h.el("g", {{"@mouseenter", std::string("hot = '") + c.state + "'"}, {"@mouseleave", "hot = ''"}}, [&] {
        h.el("rect", {{"x", "4"}, {"y", y}, {"width", "124"}, {"height", "36"}, {"rx", "6"}, {"class", "pipeline-chip"}});
        h.el("circle", {{"cx", "18"}, {"cy", cy}, {"r", "3.5"}, {"fill", c.dot}});
        h.el("text", {{"x", "30"}, {"y", ty}, {"class", "mono pipeline-label"}, {"font-size", "12"}}, label);
        h.el("text", {{"x", "132"}, {"y", ty}, {"class", "mono pipeline-tip"}, {"font-size", "10"},
                      {"x-show", std::string("hot === '") + c.state + "'"}},
             c.tip);
      });
    }
    h.raw(R"SVG(<circle cx="258" cy="130" r="24" class="pipeline-pulse pipeline-ring"/><circle cx="258" cy="130" r="17" class="pipeline-core"/>)SVG"
          R"SVG(<text x="258" y="134" text-anchor="middle" class="mono pipeline-core-label" font-size="11">QV</text>)SVG"
          R"SVG(<path d="M282 130 C320 130 330 70 366 70 M282 130 L366 130 M282 130 C320 130 330 190 366 190" class="pipeline-line" fill="none"/>)SVG"
          R"SVG(<circle cx="366" cy="70" r="5" class="pipeline-pulse"/><circle cx="366" cy="130" r="5" class="pipeline-pulse pipeline-d4"/><circle cx="366" cy="190" r="5" class="pipeline-pulse pipeline-d5"/>)SVG"
          R"SVG(<path d="M366 70 C392 70 400 130 416 130 M366 190 C392 190 400 130 416 130 M366 130 L492 130" class="pipeline-live slow" fill="none" marker-end="url(#qvl-arrow)"/>)SVG"
          R"SVG(<text x="416" y="118" text-anchor="middle" class="mono pipeline-tip" font-size="9">POST /v1/chat/completions</text></svg>)SVG");
  });
}

}  // namespace qv::views
