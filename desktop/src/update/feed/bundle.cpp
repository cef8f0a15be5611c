/*
 * Decides whether an application bundle is the expected release by going from cheap claims to
 * proof. verify_bundle first reads the identity from Info.plist with a small tag scanner, then has
 * openssl check the signature of the file inventory, and then compares that inventory with a fresh
 * walk of Contents. The release marker is read last, when the inventory already covers it.
 * check_architectures is a separate step that looks only at the ELF headers of three programs. The
 * functions share no state beyond their arguments, and the first failed check ends the run.
 */
#include "desktop/src/update/feed/bundle.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/src/json.h"
#include "base/src/os_error.h"
#include "desktop/src/update/feed/failure.h"
#include "base/src/unicode.h"
#include "desktop/src/update/backup/backup.h"

namespace vorn_desktop::update::feed {

namespace fs = std::filesystem;
namespace jsonx = vorn_base::json;

namespace {


// Info.plist and release.json are read before the inventory proves them:
// a bundle cannot make us hold more than this.
constexpr std::size_t most_read = std::size_t{1} << 24;

// XML's five named entities and numeric references; none for a malformed
// reference.
std::optional<std::string> unescape(std::string_view text) {
  // The output is not scanned again, so "&amp;lt;" becomes the text "&lt;" and not "<".
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    const std::size_t end = text.find(';', i);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view name = text.substr(i + 1, end - i - 1);
    static constexpr std::array<std::pair<std::string_view, char>, 5> named{
        {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}}};
    bool found = false;
    for (const auto& [n, c] : named) {
      if (name == n) {
        out += c;
        found = true;
      }
    }
    if (!found) {
      // Anything that is not one of the five names must be "#" and at least one more character,
      // which refuses "&#;" and unknown names.
      if (name.size() < 2 || name[0] != '#') return std::nullopt;
      const bool hex = name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      // Eight digits at most keep the sum within 32 bits: the largest hexadecimal value is
      // 0xFFFFFFFF. "&#x41;" has the digits "41", giving 4 * 16 + 1 = 65, the letter A.
      if (digits.empty() || digits.size() > 8) return std::nullopt;
      std::uint32_t value = 0;
      for (char c : digits) {
        std::uint32_t d;
        if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
        else if (hex && c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
        else return std::nullopt;
        value = value * (hex ? 16u : 10u) + d;
      }
      // Zero, values past the end of Unicode and surrogates are refused; a surrogate has no valid
      // UTF-8 form.
      if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
      vorn_base::unicode::append_utf8(out, static_cast<char32_t>(value));
    }
    i = end + 1;
  }
  return out;
}

// One tag of the document: its name ("dict", "/dict", "dict/") and where
// the text after it starts; comments, declarations and processing
// instructions are passed over.
struct Tag {
  // A view into the document, which must outlive the tag. The slash of a self-closing tag is cut
  // off, so <dict/> gives "dict" and is_empty_element looks for the slash in the document.
  std::string_view name;
  std::size_t after = 0;
};

// Moves `pos` past the tag it returns, so repeated calls walk the document; a caller may also move
// `pos` on itself. An unclosed tag or comment ends the walk just as the end of the document does.
std::optional<Tag> next_tag(std::string_view doc, std::size_t& pos) {
  for (;;) {
    const std::size_t open = doc.find('<', pos);
    if (open == std::string_view::npos) return std::nullopt;
    if (doc.substr(open, 4) == "<!--") {
      const std::size_t close = doc.find("-->", open + 4);
      if (close == std::string_view::npos) return std::nullopt;
      pos = close + 3;
      continue;
    }
    const std::size_t close = doc.find('>', open);
    if (close == std::string_view::npos) return std::nullopt;
    pos = close + 1;
    // open + 1 is within the document, because a '>' was found after the '<'.
    if (doc[open + 1] == '?' || doc[open + 1] == '!') continue;
    std::string_view inside = doc.substr(open + 1, close - open - 1);
    const bool empty = !inside.empty() && inside.back() == '/';
    if (empty) inside.remove_suffix(1);
    const std::size_t space = inside.find_first_of(" \t\r\n");
    return Tag{inside.substr(0, space), pos};
  }
}

// `after` is one past the '>', so a self-closing slash stands two places before it.
bool is_empty_element(std::string_view doc, const Tag& tag) { return tag.after >= 2 && doc[tag.after - 2] == '/'; }

}  // namespace

// Keeps the last key of the top dictionary in pending_key until its value arrives, and answers
// only if that value is a string. Depth 1 means directly inside the top dictionary; tags outside
// it, such as <plist>, and those in nested containers are passed over. The first matching pair
// wins, and the document after it is not examined.
std::optional<std::string> plist_string(std::string_view doc, std::string_view key) {
  std::size_t pos = 0;
  int depth = 0;  // of dict and array elements
  bool in_top = false;
  std::optional<std::string> pending_key;
  while (auto tag = next_tag(doc, pos)) {
    const std::string_view name = tag->name;
    const bool empty = is_empty_element(doc, *tag);
    if (name == "dict" || name == "array") {
      if (empty) {
        pending_key.reset();
        continue;
      }
      if (depth == 0 && name == "dict" && !in_top) in_top = true;
      else if (depth == 0) return std::nullopt;  // a second top value
      ++depth;
      // The nested container is itself the pending key's value. Were the key kept, a string
      // following the container would be taken for its value.
      if (depth > 1) pending_key.reset();
      continue;
    }
    if (name == "/dict" || name == "/array") {
      if (--depth < 0) return std::nullopt;
      if (depth == 0) return std::nullopt;  // the top dictionary ended without the key
      continue;
    }
    if (depth != 1) continue;
    if (name == "key" || name == "string") {
      if (empty) {
        // <string/> is a present but empty string, which differs from an absent key.
        if (name == "string" && pending_key && *pending_key == key) return std::string();
        pending_key.reset();
        continue;
      }
      const std::string close = "</" + std::string(name) + ">";
      const std::size_t end = doc.find(close, tag->after);
      if (end == std::string_view::npos) return std::nullopt;
      const std::string_view raw = doc.substr(tag->after, end - tag->after);
      // Only plain text is accepted between the tags; a comment or other markup inside makes the
      // whole lookup fail.
      if (raw.find('<') != std::string_view::npos) return std::nullopt;
      auto value = unescape(raw);
      if (!value) return std::nullopt;
      // Moves past the closing tag, so the loop does not meet it as a tag of its own.
      pos = end + close.size();
      if (name == "key") {
        pending_key = std::move(*value);
      } else {
        if (pending_key && *pending_key == key) return value;
        pending_key.reset();
      }
      continue;
    }
    // Any other value of the top dictionary ends its key's pair.
    if (!name.starts_with('/')) pending_key.reset();
  }
  return std::nullopt;
}

std::optional<std::uint16_t> elf_machine(std::string_view h) {
  // Every index used below lies within this header, so this one test covers them all.
  if (h.size() < sizeof(Elf64_Ehdr)) return std::nullopt;
  // Read as unsigned: a byte of 0x80 or more in a signed char would go negative and spoil the
  // combined values below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(h[i]); };
  if (byte(EI_MAG0) != ELFMAG0 || byte(EI_MAG1) != ELFMAG1 || byte(EI_MAG2) != ELFMAG2 || byte(EI_MAG3) != ELFMAG3)
    return std::nullopt;
  if (byte(EI_CLASS) != ELFCLASS64 || byte(EI_DATA) != ELFDATA2LSB || byte(EI_VERSION) != EV_CURRENT)
    return std::nullopt;
  // Bytes 16 and 17 hold the type and 18 and 19 the machine, low byte first. Putting them together
  // by hand works on a host of either byte order: 0x3E and 0x00 give 62, which is EM_X86_64.
  const auto type = static_cast<std::uint16_t>(byte(16) | (byte(17) << 8));
  // ET_DYN covers shared libraries as well as position-independent programs, so one test fits all
  // the parts checked below.
  if (type != ET_EXEC && type != ET_DYN) return std::nullopt;
  return static_cast<std::uint16_t>(byte(18) | (byte(19) << 8));
}

vorn_base::Result<void> verify_bundle(const fs::path& path, std::string_view version, std::string_view key,
                                      const fs::path& temporary) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return failure::said(text::missing_app);
    return failure::system(errno);
  }
  if (!S_ISDIR(st.st_mode)) return failure::said(text::missing_app);
  const fs::path contents = path / "Contents";

  VORN_TRY(plist, read_file(contents / "Info.plist", most_read));
  if (!vorn_base::unicode::is_valid_utf8(plist)) return failure::said(text::not_utf8);
  const std::array<std::pair<std::string_view, std::string_view>, 3> identity{{
      {"CFBundleIdentifier", "com.velmorit.vorn"},
      {"CFBundleShortVersionString", version},
      {"CFBundleExecutable", "vorn-desktop"},
  }};
  for (const auto& [name, expected] : identity) {
    const auto found = plist_string(plist, name);
    // White space around a plist value is ignored, while the marker's version further down must
    // match exactly.
    if (!found || vorn_base::unicode::trim(*found) != expected) return failure::said(text::not_vorn);
  }

  // The signed inventory: its signature first, then every folder and file
  // of Contents as it lists them, nothing more and nothing less.
  const fs::path resources = contents / "Resources";
  const fs::path inventory_path = resources / std::string(inventory_name);
  const fs::path signature_path = resources / std::string(inventory_signature_name);
  {
    // openssl takes the public key from a file, so it is written to a scratch folder that lives
    // only for this block.
    VORN_TRY(work, scratch(temporary, "vorn-feed"));
    const fs::path pem = work.path() / "public.pem";
    {
      const int fd = ::open(pem.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return failure::system(errno);
      const ssize_t n = ::write(fd, key.data(), key.size());
      // Saved before close, which may set errno itself.
      const int error = errno;
      ::close(fd);
      // A short write sets no errno, so it is reported as a full disk.
      if (n != static_cast<ssize_t>(key.size())) return failure::system(n < 0 ? error : ENOSPC);
    }
    vorn_platform::process::Command openssl;
    openssl.program = "/usr/bin/openssl";
    openssl.args = {"dgst", "-sha256", "-verify", pem.string(), "-signature", signature_path.string(),
                    inventory_path.string()};
    if (auto signed_ok = require(std::move(openssl), text::unsigned_app); !signed_ok) return signed_ok;
  }
  {
    auto listed_text = read_file(inventory_path, std::size_t{1} << 28);
    if (!listed_text) return failure::said(text::unsigned_app);
    // The inventory is snapshot.json's "entries" member.
    auto listed = backup::read_manifest(R"({"schema":2,"createdMs":0,"reader":"","entries":)" + *listed_text + "}");
    if (!listed) return failure::said(text::unsigned_app);
    backup::Inventory found;
    if (auto walked = backup::walk(contents, "", std::nullopt, found); !walked) return failure::said(text::unsigned_app);
    // The inventory cannot list its own digest, and its signature is made after it, so both files
    // are taken out of the walk's result before the comparison.
    found.erase("Resources/" + std::string(inventory_name));
    found.erase("Resources/" + std::string(inventory_signature_name));
    // Equality works both ways: a missing, added or changed file and a folder in place of a file
    // all fail.
    if (found != listed->entries) return failure::said(text::unsigned_app);
  }

  VORN_TRY(marker_text, read_file(resources / "release.json", most_read));
  VORN_TRY(marker, jsonx::parse(marker_text));
  const auto marked = jsonx::find_str(marker, "version");
  if (!marked || *marked != version) return failure::said(text::bad_marker);
  return {};
}

vorn_base::Result<void> check_architectures(Package package, const fs::path& bundle) {
#if defined(__x86_64__)
  constexpr std::uint16_t own = EM_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint16_t own = EM_AARCH64;
#else
#error "a processor VORN does not ship for"
#endif
  // The arm64 package must hold AArch64 programs whatever processor this code was built for; other
  // packages must match the processor of the running build.
  const std::uint16_t wanted = package == Package::arm64 ? std::uint16_t{EM_AARCH64} : own;
  for (const char* part : {"MacOS/vorn-desktop", "MacOS/vorn-mcp", "Frameworks/libvorn_mp3.so"}) {
    const fs::path file = bundle / "Contents" / part;
    struct stat st {};
    // lstat refuses a link here, even one that points to a suitable program.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return failure::said(text::bad_component);
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failure::said(text::wrong_processor);
    std::array<char, sizeof(Elf64_Ehdr)> header{};
    const ssize_t n = ::pread(fd, header.data(), header.size(), 0);
    ::close(fd);
    // A file shorter than one ELF header cannot be a program, so a short read counts as the wrong
    // processor.
    if (n != static_cast<ssize_t>(header.size())) return failure::said(text::wrong_processor);
    const auto machine = elf_machine(std::string_view(header.data(), header.size()));
    if (!machine || *machine != wanted) return failure::said(text::wrong_processor);
  }
  return {};
}

}  // namespace vorn_desktop::update::feed
