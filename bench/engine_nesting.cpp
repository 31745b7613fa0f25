// Reading a chapter nested deep: the time to read a chapter (parse, measure, collect the text
// units) per level of nesting, at depths from 750 to the deepest the engine reads (6,000), for the
// shapes that nest deepest in broken or hostile files:
//  - inline elements around one paragraph (a span per level, the paragraph at the bottom);
//  - one inline element per level with the text at the bottom (an emphasis in an emphasis ...);
//  - inline elements with text at every level and a paragraph at the bottom;
//  - block elements (a div per level), text at every level;
//  - the same inline nesting read by the HTML reader (the file is not well-formed XML).
// Held to: reading is linear in the depth: the time per level at 6,000 is at most twice the time
// per level at 750 (the best of five reads each), and a chapter 6,000 deep reads in under 0.5 s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "blocks.hpp"
#include "markup_depth.hpp"

using namespace orvik::engine;

namespace {

// Depth counts every node from the document (html is at 1, body at 2, the deepest text last).
std::string wrap(const std::string& body, bool xhtml = true) {
  std::string head = "<head><title>Deep</title></head>";
  if (!xhtml) return "<html>" + head + "<body>" + body + "</body></html>";
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\">" + head + "<body>" +
         body + "</body></html>";
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct Shape {
  const char* name;
  // The chapter whose deepest node (its innermost text) is `depth` levels down.
  std::function<std::string(std::size_t depth)> make;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"spans around a paragraph",
       [](std::size_t d) { return wrap(repeat("<span>", d - 4) + "<p>Deep text.</p>" + repeat("</span>", d - 4)); }},
      {"one emphasis per level",
       [](std::size_t d) { return wrap(repeat("<em>", d - 3) + "Deep text." + repeat("</em>", d - 3)); }},
      {"spans with text, paragraph",
       [](std::size_t d) { return wrap(repeat("<span>Level ", d - 4) + "<p>Deep text.</p>" + repeat("</span>", d - 4)); }},
      {"divs with text",
       [](std::size_t d) { return wrap(repeat("<div>Level ", d - 3) + "Deep text." + repeat("</div>", d - 3)); }},
      {"spans, read as HTML",
       [](std::size_t d) {
         return wrap(repeat("<span>", d - 4) + "<p>Deep text & more</p>" + repeat("</span>", d - 4), false);
       }},
  };
  return all;
}

// The best of five reads, in seconds; false when the chapter did not read.
bool time_read(const std::string& text, double& best) {
  best = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = Chapter::read(text);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r.doc || r.doc->block_count() == 0) return false;
    best = std::min(best, s);
  }
  return true;
}

}  // namespace

int main() {
  const std::vector<std::size_t> depths = {750, 1500, 3000, kMaxMarkupDepth};
  bool pass = true;
  std::printf("%-28s %8s %12s %14s\n", "shape", "depth", "read (ms)", "per level (us)");
  for (const auto& shape : shapes()) {
    std::vector<double> per_level;
    double deepest = 0;
    for (std::size_t d : depths) {
      std::string text = shape.make(d);
      double s = 0;
      if (!time_read(text, s)) {
        std::printf("%-28s %8zu   the chapter did not read\n", shape.name, d);
        pass = false;
        break;
      }
      per_level.push_back(s / static_cast<double>(d));
      deepest = s;
      std::printf("%-28s %8zu %12.2f %14.3f\n", shape.name, d, s * 1e3, per_level.back() * 1e6);
    }
    if (per_level.size() != depths.size()) continue;
    double ratio = per_level.back() / per_level.front();
    bool linear = ratio <= 2.0, quick = deepest < 0.5;
    std::printf("%-28s per level at %zu / at %zu: %.2f (held to <= 2.00): %s; %zu deep in %.1f ms (held to < 500): %s\n",
                shape.name, depths.back(), depths.front(), ratio, linear ? "met" : "NOT met", depths.back(),
                deepest * 1e3, quick ? "met" : "NOT met");
    pass = pass && linear && quick;
  }
  std::printf("target: reading linear in the nesting depth: %s\n", pass ? "met" : "NOT met");
  return pass ? 0 : 1;
}
