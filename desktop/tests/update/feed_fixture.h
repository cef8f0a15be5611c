// What the updater's tests share: a throw-away release key, signed feed
// files, and an HTTPS feed on 127.0.0.1 whose certificate comes from a test
// authority that the curl child trusts through CURL_CA_BUNDLE.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "test-support/src/temp_folder.h"

namespace vorn_desktop::update::feed_testing {

namespace fs = std::filesystem;

inline void put(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a fixed fixture command line; its status.
inline int shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

inline std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A command line that takes a flock on `lock`, makes `ready` once it holds
// it and lets go when `release` appears (or after 30 s), and the wait for
// `ready`: a test meets another holder's lock when it is held, not after a
// sleep a busy machine may outlast.
inline std::string holding(const fs::path& lock, const fs::path& ready, const fs::path& release) {
  return "flock -n " + quoted(lock) + " timeout 30 sh -c 'touch \"$1\"; until [ -e \"$2\" ]; do sleep 0.01; done' sh " +
         quoted(ready) + " " + quoted(release);
}
inline bool wait_for(const fs::path& ready) {
  for (int i = 0; i < 2000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return fs::exists(ready);
}

// A release key made for this run, and the signing the maker does.
struct Key {
  vorn_test::TempFolder dir;
  fs::path private_pem = dir / "release.pem";
  std::string public_pem;

  Key() {
    EXPECT_EQ(shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out " + quoted(private_pem)), 0);
    EXPECT_EQ(shell("openssl pkey -in " + quoted(private_pem) + " -pubout -out " + quoted(dir / "public.pem")), 0);
    public_pem = slurp(dir / "public.pem");
  }
  void sign(const fs::path& file, const fs::path& signature) const {
    ASSERT_EQ(shell("openssl dgst -sha256 -sign " + quoted(private_pem) + " -out " + quoted(signature) + " " +
                    quoted(file)),
              0);
  }
};

// One key for the whole run: making one takes a while.
inline Key& shared_key() {
  static Key key;
  return key;
}

// An HTTPS server over a folder (feed_server.py), stopped when dropped.
struct Server {
  vorn_test::TempFolder dir;
  fs::path feed = dir / "feed";
  fs::path ca = dir / "ca.pem";
  pid_t pid = -1;
  int port = 0;

  Server() {
    fs::create_directories(feed);
    const auto d = [&](std::string_view n) { return quoted(dir / n); };
    EXPECT_EQ(shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=vorn-test-ca -keyout " + d("ca.key") +
                    " -out " + d("ca.pem")),
              0);
    EXPECT_EQ(shell("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + d("server.key") + " -out " +
                    d("server.csr")),
              0);
    put(dir / "san.ext", "subjectAltName=IP:127.0.0.1\n");
    EXPECT_EQ(shell("openssl x509 -req -in " + d("server.csr") + " -CA " + d("ca.pem") + " -CAkey " + d("ca.key") +
                    " -CAcreateserial -days 2 -extfile " + d("san.ext") + " -out " + d("server.pem")),
              0);
    const fs::path port_file = dir / "port";
    pid = ::fork();
    if (pid == 0) {
      const std::string script = std::string(VORN_UPDATE_TEST_FILES) + "/feed_server.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), feed.c_str(), (dir / "server.pem").c_str(),
              (dir / "server.key").c_str(), port_file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    port = std::stoi(slurp(port_file));
    ::setenv("CURL_CA_BUNDLE", ca.c_str(), 1);
  }
  ~Server() {
    ::unsetenv("CURL_CA_BUNDLE");
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port) + "/vorn"; }
};

// A "version.json" text of a release; `extra` goes before the closing brace.
inline std::string manifest(std::string_view version, std::string_view architecture = "universal",
                            std::string_view file = "VORN-mac-universal.zip", std::uint64_t bytes = 1000,
                            std::string_view sha256 = std::string(64, 'a'), std::string_view extra = "") {
  return "{\"name\":\"VORN\",\"version\":\"" + std::string(version) + "\",\"file\":\"" + std::string(file) +
         "\",\"bytes\":" + std::to_string(bytes) + ",\"sha256\":\"" + std::string(sha256) +
         "\",\"architecture\":\"" + std::string(architecture) + "\",\"minimumMacOS\":\"2.17\",\"notes\":\"New\"" +
         std::string(extra) + "}";
}

// Lays out a signed "version.json" in `folder`.
inline void publish(const Key& key, const fs::path& folder, std::string_view text) {
  put(folder / "version.json", text);
  key.sign(folder / "version.json", folder / "version.json.sig");
}

}  // namespace vorn_desktop::update::feed_testing
