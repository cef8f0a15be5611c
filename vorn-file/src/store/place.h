// A file of the user's data or library folder, named by its kind and id. Its
// key is its path relative to the store, the same as that file's entry name
// inside a document file. A place is only made from ids that are safe as
// path parts, so a reference such as "a/b" or "../x" never names a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vorn_file::store {

struct Take {
  std::string id;
  friend bool operator==(const Take&, const Take&) = default;
};
struct TakeNotes {
  std::string id;
  friend bool operator==(const TakeNotes&, const TakeNotes&) = default;
};
struct Sample {
  std::string hash;  // the sample's SHA-256
  friend bool operator==(const Sample&, const Sample&) = default;
};
struct Instrument {
  std::string id;
  std::string file;  // a plain relative path inside the instrument's folder
  friend bool operator==(const Instrument&, const Instrument&) = default;
};
struct Character {
  std::string id;
  friend bool operator==(const Character&, const Character&) = default;
};

class Place {
 public:
  using Value = std::variant<Take, TakeNotes, Sample, Instrument, Character>;

  // Nothing when the id, hash or file cannot name a file of that kind.
  static std::optional<Place> take(std::string_view id);
  static std::optional<Place> take_notes(std::string_view id);
  static std::optional<Place> sample(std::string_view hash);
  static std::optional<Place> instrument(std::string_view id, std::string_view file);
  static std::optional<Place> character(std::string_view id);

  const Value& value() const noexcept { return value_; }
  // "audio/{id}.wav", "audio/{id}.json", "audio/samples/{hash}.wav",
  // "instruments/{id}/{file}", "characters/{id}.json".
  std::string key() const;
  // Inside its folder: "{id}/{file}" for an instrument file, else the key's last part.
  std::string name() const;

  friend bool operator==(const Place&, const Place&) = default;

 private:
  explicit Place(Value value) : value_(std::move(value)) {}
  Value value_;
};

bool valid_take_id(std::string_view id) noexcept;
bool valid_sample_hash(std::string_view hash) noexcept;

}  // namespace vorn_file::store
