/*
 * Decodes export requests and song file sources from JSON text and compares either the resulting
 * value or the exact refusal. Each test goes through a small helper that parses the text and hands
 * the value to the reader under test. Requests may come as an object or as a row of values in
 * field order, and both forms must give the same fields. The refusal sentences are compared in
 * full, so a reworded message or a reordered field list has to be changed here too.
 */
#include "desktop-protocol/src/exports/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop-protocol/src/song_file/source.h"

namespace vorn_desktop_protocol {
namespace {
namespace json = vorn_base::json;
using exports::ExportKind;
using exports::ExportRequest;
using exports::FilmOptions;

vorn_base::Result<ExportRequest> decode(std::string_view text) {
  // The export command parses its argument keeping a repeated key's members.
  auto value = json::parse(text, json::Repeats::keep);
  // This check does not stop the test and the value is dereferenced next, so cases must be
  // well-formed JSON; bad syntax is not what is tested here.
  EXPECT_TRUE(value) << text;
  return ExportRequest::read(*value);
}

// An accepted text returns "decoded", which matches no expected refusal, so a request that should
// have been refused fails with a readable difference.
std::string refusal(std::string_view text) {
  auto r = decode(text);
  return r ? "decoded" : r.error();
}

TEST(ExportRequestReading, CompleteRequests) {
  ExportRequest wav;
  wav.kind = ExportKind::Wav;
  wav.name = "Song";
  EXPECT_EQ(decode(R"({"kind":"wav","name":"Song"})"), wav);
  // A null counts as not given and the order of keys does not matter, so this equals the short
  // request above.
  EXPECT_EQ(decode(R"({"name":"Song","kind":"wav","rate":null,"song":null,"film":null,"range":null})"), wav);

  // A variant may also be an object with one key and a null, and of two `name` members the later
  // one wins.
  auto mp3 = decode(R"({"kind":{"mp3":null},"name":"a","name":"b"})");
  ASSERT_TRUE(mp3) << mp3.error();
  EXPECT_EQ(mp3->kind, ExportKind::Mp3);
  EXPECT_EQ(mp3->name, "b");

  auto film = decode(R"({"kind":"video","name":"v","film":[1080,60],"range":[2,10.5],"rate":48000,"float":true})");
  ASSERT_TRUE(film) << film.error();
  EXPECT_EQ(film->film, (FilmOptions{1080, 60}));
  EXPECT_EQ(film->range, (std::array<double, 2>{2, 10.5}));
  EXPECT_EQ(film->rate, 48000u);
  EXPECT_EQ(film->float_samples, true);

  // A row may stop early once the required name in third place is given: three elements decode
  // here, while `["wav",null]` is refused below with length 2, and eight elements are too many.
  auto row = decode(R"(["dawproject",null,"x"])");
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->kind, ExportKind::Dawproject);
  EXPECT_EQ(decode(R"(["stems","s1","x",false,44100,{"height":720,"fps":30},[0,1]])")->film, (FilmOptions{720, 30}));
}

TEST(ExportRequestReading, Refusals) {
  const std::string seven =
      "expected one of `kind`, `song`, `name`, `float`, "
      "`rate`, `film`, `range`";
  struct Case {
    const char* text;
    std::string refusal;
  };
  // Several cases turn on how a number is written: 44100.0 is refused although its value is whole,
  // and -1 is an integer but outside u32. When required fields are missing, the first in field
  // order is named, so `{}` complains of `kind` and not of `name`.
  const std::vector<Case> cases{
      {R"({"kind":"WAV","name":"a"})",
       "unknown variant `WAV`, expected one of `midi`, `wav`, `aiff`, `flac`, "
       "`m4a`, `mp3`, `stems`, `dawproject`, "
       "`video`"},
      {R"({"kind":{"mp3":1},"name":"a"})", "invalid type: integer `1`, expected unit variant"},
      {R"({"kind":{"mp3":null,"wav":null},"name":"a"})", "invalid length 2, expected 1 key naming a unit variant"},
      {R"({})", "missing field `kind`"},
      {R"({"kind":"wav"})", "missing field `name`"},
      {R"({"name":"n"})", "missing field `kind`"},
      {R"({"kind":"wav","song":null,"name":"a","float":null,"rate":null,"film":null,"range":null,"extra":1})",
       "unknown field `extra`, " + seven},
      // The first offending key in the page's order decides.
      {R"({"extra":1,"kind":"WAV"})", "unknown field `extra`, " + seven},
      {R"({"rate":-1,"extra":1})", "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"wav","name":"a","rate":44100.0})", "invalid type: floating point `44100.0`, expected u32"},
      {R"({"kind":"wav","name":"a","rate":"x"})", "invalid type: string \"x\", expected u32"},
      {R"({"kind":"wav","name":"a","range":[1]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"kind":"wav","name":"a","range":[1,2,3]})", "invalid length 3, expected a tuple of size 2"},
      {R"({"kind":"video","name":"a","film":{"height":1080}})", "missing field `fps`"},
      {R"({"kind":"video","name":"a","film":[1080]})", "invalid length 1, expected struct FilmOptions with 2 elements"},
      {R"(["wav",null])", "invalid length 2, expected struct ExportRequest with 7 elements"},
      {R"(["wav",null,"a",null,null,null,null,1])", "invalid length 8, expected struct ExportRequest with 7 elements"},
      {R"("wav")", "invalid type: string \"wav\", expected struct ExportRequest"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.text), c.refusal) << c.text;
}

TEST(SongFileSourceReading, TheTwoSpellingsAloneOrAsAnObject) {
  using song_file::SongFileSource;
  const auto read = [](std::string_view text) { return song_file::read_source(*json::parse(text)); };
  EXPECT_EQ(read(R"("choose")"), SongFileSource::Choose);
  // The object form works here as it does for the export kind, with exactly one key: the empty
  // object below is refused with length 0.
  EXPECT_EQ(read(R"({"waiting":null})"), SongFileSource::Waiting);
  EXPECT_EQ(read(R"("Choose")").error(), "unknown variant `Choose`, expected `choose` or `waiting`");
  EXPECT_EQ(read(R"("open")").error(), "unknown variant `open`, expected `choose` or `waiting`");
  EXPECT_EQ(read(R"({})").error(), "invalid length 0, expected 1 key naming a unit variant");
  EXPECT_EQ(read(R"(1)").error(), "invalid type: integer `1`, expected variant identifier");
}

}  // namespace
}  // namespace vorn_desktop_protocol
