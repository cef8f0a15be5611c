// Fuzzed track names, a title and notes through the DAWproject documents:
// both must be well-formed UTF-8 holding only characters XML 1.0 allows, with
// balanced tags and every `&` an entity, whatever the user named things.
// The check is a small reader of the subset these documents use.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/unicode.h"
#include "core/src/loop_format/write.h"
#include "native-audio/src/bounce/dawproject/xml.h"

namespace {

namespace lf = vorn_core::loop_format;
namespace nb = vorn_native_audio::bounce;
namespace xml = nb::dawproject::xml;

// Feeds a fuzzed title to `xml::metadata` and a fuzzed six-track loop, turned into a song, to
// `xml::project`, then puts both results through `check_document`. That check first walks the
// whole text as Unicode scalars, then goes from tag to tag with a stack of open names, handing the
// text between tags and the attribute values to `check_text`. A failed `require` prints its
// message and aborts, which libFuzzer records as a crash.
void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "dawproject xml fuzz: %s\n", what);
  std::abort();
}

// Valid UTF-8 is not enough: U+000B decodes fine but XML 1.0 forbids it, as it does the
// surrogates, U+FFFE and U+FFFF.
bool xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == ':' || c == '.';
}

// Text or an attribute's value: no `<`, and `&` only as one of the five
// entities or a character reference.
void check_text(std::string_view text) {
  require(text.find('<') == std::string_view::npos, "no raw < in text");
  // The search resumes one past the last `&`, so in `&amp;&lt;` both are looked at.
  for (std::size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&', at + 1)) {
    const std::string_view rest = text.substr(at);
    const bool entity = rest.starts_with("&amp;") || rest.starts_with("&lt;") || rest.starts_with("&gt;") ||
                        rest.starts_with("&quot;") || rest.starts_with("&apos;") || rest.starts_with("&#");
    require(entity, "& starts an entity");
  }
}

void check_document(const std::string& doc) {
  require(vorn_base::unicode::is_valid_utf8(doc), "UTF-8");
  std::size_t pos = 0;
  while (pos < doc.size()) {
    // `next_scalar` moves `pos` on, which is what ends this loop; the result is tested before it
    // is dereferenced.
    const auto c = vorn_base::unicode::next_scalar(doc, pos);
    require(c && xml_char(*c), "only XML 1.0 characters");
  }
  require(doc.starts_with("<?xml "), "the declaration first");
  std::size_t at = doc.find("?>");
  require(at != std::string::npos, "the declaration ends");
  at += 2;
  std::vector<std::string> open;
  int roots = 0;
  while (at < doc.size()) {
    const std::size_t lt = doc.find('<', at);
    // With no further `<` this takes everything up to the end, so text after the last tag is
    // checked too.
    check_text(std::string_view(doc).substr(at, lt == std::string::npos ? std::string::npos : lt - at));
    if (lt == std::string::npos) break;
    const std::size_t gt = [&] {
      // '>' inside a quoted value does not end the tag.
      bool quoted = false;
      for (std::size_t i = lt + 1; i < doc.size(); ++i) {
        if (doc[i] == '"') quoted = !quoted;
        else if (doc[i] == '>' && !quoted) return i;
      }
      return std::string::npos;
    }();
    require(gt != std::string::npos, "every tag ends");
    // The tag without its brackets: for `<a/>` at 0, `gt` is 3 and `tag` is `a/`.
    std::string_view tag = std::string_view(doc).substr(lt + 1, gt - lt - 1);
    if (tag.starts_with('/')) {
      // The emptiness test must come first, since `back()` on an empty vector is undefined. The
      // names must match exactly, so `</a >` does not close `<a>`.
      require(!open.empty() && open.back() == tag.substr(1), "a closing tag closes the open one");
      open.pop_back();
    } else {
      // The slash has to go before the attributes are read; left in place it would fail the test
      // for a leading space.
      const bool empty = tag.ends_with('/');
      if (empty) tag.remove_suffix(1);
      std::size_t n = 0;
      while (n < tag.size() && name_char(tag[n])) ++n;
      // This also refuses comments and processing instructions after the declaration, as `!` and
      // `?` are not name characters.
      require(n > 0, "a tag has a name");
      const std::string name(tag.substr(0, n));
      // Attributes: name="value" pairs.
      std::string_view attrs = tag.substr(n);
      // One pair per turn. For ` id="x"` the space goes, `k` is 2, dropping 4 characters leaves
      // `x"`, `end` is 1, and dropping 2 more leaves nothing.
      while (!attrs.empty()) {
        require(attrs.front() == ' ', "attributes are spaced");
        attrs.remove_prefix(1);
        std::size_t k = 0;
        while (k < attrs.size() && name_char(attrs[k])) ++k;
        require(k > 0 && attrs.substr(k).starts_with("=\""), "an attribute is name=\"value\"");
        attrs.remove_prefix(k + 2);
        const std::size_t end = attrs.find('"');
        require(end != std::string_view::npos, "a value ends");
        check_text(attrs.substr(0, end));
        attrs.remove_prefix(end + 1);
      }
      // Counted before the push, while the stack still shows whether this element is at the top
      // level; a self-closing root counts as well.
      if (open.empty()) ++roots;
      if (!empty) open.push_back(name);
    }
    at = gt + 1;
  }
  require(open.empty(), "every tag closed");
  require(roots == 1, "one root");
}

lf::LoopData loop_from(FuzzedDataProvider& in) {
  lf::LoopData loop;
  loop.version = 8;
  loop.length = 8.0;
  loop.muted.assign(6, false);
  loop.soloed.assign(6, false);
  loop.quantize.assign(6, 0.0);
  loop.instruments.assign(6, std::nullopt);
  loop.kinds.assign(6, lf::TrackKind::Midi);
  std::vector<std::optional<std::string>> names(6);
  // Runs on across the tracks, so no two notes in the loop share an id.
  double id = 1;
  for (std::size_t t = 0; t < 6; ++t) {
    // The name is drawn apart from the instrument, so a track can have a name but no notes, or
    // notes but no name.
    if (in.ConsumeBool()) names[t] = in.ConsumeRandomLengthString(40);
    if (!in.ConsumeBool()) continue;
    loop.instruments[t] = "glass";
    lf::Layer layer;
    layer.track = static_cast<double>(t);
    const int count = in.ConsumeIntegralInRange(1, 4);
    // A note may start at 7.5 and last 4.0, running past the loop's length of 8. Braces evaluate
    // their elements left to right, so an input draws the same note values on replay.
    for (int i = 0; i < count; ++i)
      layer.notes.push_back(lf::LoopNote{id++, in.ConsumeFloatingPointInRange(0.0, 7.5),
                                         in.ConsumeFloatingPointInRange(0.01, 4.0),
                                         in.ConsumeFloatingPointInRange(0.0, 127.0),
                                         in.ConsumeFloatingPointInRange(0.0, 1.0), std::nullopt});
    loop.layers.push_back(std::move(layer));
  }
  loop.names = std::move(names);
  return loop;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string title = in.ConsumeRandomLengthString(80);
  check_document(xml::metadata(title));

  const lf::LoopData loop = loop_from(in);
  vorn_native_audio::control::loop_host::LoopSnapshot live;
  live.tempo = 120;
  auto song = nb::song::Song::from_saved(lf::to_value(loop), live, {}, *nb::song::Choice::from_id("glass"));
  // A loop that `from_saved` turns down ends the run quietly; the metadata has been checked by
  // then.
  if (!song) return 0;
  const nb::song::Setup setup;
  std::vector<nb::dawproject::StripMedia> strips;
  const auto media = [](std::string name) { return nb::dawproject::Media{std::move(name), {}, 4.0, 48000, 2}; };
  // Strips are made just for tracks given an instrument above. File names count from 1, so track 0
  // gets `audio/track-1.wav`.
  for (std::size_t t = 0; t < 6; ++t)
    if (loop.instruments[t])
      strips.push_back({nb::stems::Strip::of_track(t), media("audio/track-" + std::to_string(t + 1) + ".wav")});
  check_document(xml::project(*song, setup, strips, {}, media("audio/mix.wav")));
  return 0;
}
