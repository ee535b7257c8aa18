// The robot identity record: its text, sealing, the two files and the key derivation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvik/system.pb.h"
#include "proto/identity.hpp"
#include "test_support/temp_root.hpp"

namespace file_identity_test {
namespace {

namespace id = proto::identity;
using id::IdentityError;
using orvik::system::RobotInfo;

// The length matters: secretbox keys are 32 bytes, and LoadFailures shows that 31 and 33 are
// refused.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// It must differ from kKey, so that a record sealed under one key cannot open with the other. The
// interrupted-save tests rely on this to tell a whole pair from a mixed one.
constexpr std::string_view kOtherKey = "fedcba9876543210fedcba9876543210";

// The second record differs from sample() in name, mac, both serials and arm model, so the two
// can't be confused after a load. The box model stays QV7 because a QZ7 record loads with an
// error.
RobotInfo other() {
  RobotInfo r;
  r.set_name("r2");
  r.set_mac("m2");
  r.set_box_model(orvik::system::QV7);
  r.set_box_sn("B2");
  r.set_arm_model(orvik::system::X5R1);
  r.set_arm_sn("A2");
  return r;
}

RobotInfo sample() {
  RobotInfo r;
  r.set_name("r1");
  r.set_mac("m");
  r.set_box_model(orvik::system::QV7);
  r.set_box_sn("B1");
  r.set_arm_model(orvik::system::X5Q1);
  r.set_arm_sn("A1");
  return r;
}

// A file that cannot be opened gives an empty string, not a failure, so comparisons against
// expected bytes are what reveal a missing file.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Overwrites the file in place, without any staging, which lets a test build damaged or
// half-finished states. The stream closes on return, so the bytes are there for the next load.
void write(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Sets or clears one environment variable for the life of a test.
class EnvVar {
 public:
  // A null value clears the variable for the scope. The old value is copied into a string at once,
  // because the pointer from getenv may stop being valid when setenv changes the environment.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restoring tells "was unset" from "was set to an empty string": the first has no old_ and is
  // cleared again, the second is set back to empty.
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // The pointer is kept, not the text, so the name must outlive the object. String literals do.
  const char* name_;
  std::optional<std::string> old_;
};

class Identity : public ::testing::Test {
 protected:
  // Declared before settings_, so the temporary root exists before the settings are built and is
  // removed after they are gone.
  test_support::TempRoot root_;
  id::Settings settings_;  // built-in values, directory under the temporary root
  std::filesystem::path dir() const { return settings_.directory(); }
  std::filesystem::path key_file() const { return dir() / id::kKeyFileName; }
  std::filesystem::path record_file() const { return dir() / id::kRecordFileName; }
  // The names in the identity directory, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir())) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before a test compares
    // them with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The list is compared with the sorted result of entries(), so the key file's name has to sort
  // before the record file's name. Renaming either file could require swapping these two.
  static std::vector<std::string> just_the_pair() {
    return {std::string(id::kKeyFileName), std::string(id::kRecordFileName)};
  }
  // Seals an arbitrary record text, as another build or a damaged record could have written it.
  void store_text(std::string_view text, std::string_view key = kKey) {
    // The ordinary save creates the directory and a key file holding the given key; the record is
    // then overwritten with the hand-made text sealed under that same key. A failed ASSERT here
    // leaves this helper, not the test that called it.
    ASSERT_TRUE(id::save(RobotInfo{}, key, settings_).has_value());
    auto sealed = id::encrypt(text, key, settings_.nonce, settings_.mask);
    ASSERT_TRUE(sealed.has_value());
    write(record_file(), *sealed);
  }
};

TEST_F(Identity, RecordTextAndRoundTrip) {
  // The order in the text is name, arm model, mac, box serial, arm serial, box model, which is not
  // the order in which sample() sets them. Load goes by position, so changing this order would
  // misread stored records.
  EXPECT_EQ(id::plain_record(sample()), "r1|X5Q1|m|B1|A1|QV7");
  ASSERT_TRUE(id::save(sample(), kKey, settings_).has_value());
  EXPECT_EQ(read(key_file()), kKey);
  // The 16 extra bytes are the secretbox authenticator. The nonce is not stored in the file, so a
  // reader must already have the same nonce and mask in its settings.
  EXPECT_EQ(read(record_file()).size(), id::plain_record(sample()).size() + 16);

  RobotInfo loaded;
  ASSERT_TRUE(id::load(loaded, settings_).has_value());
  EXPECT_EQ(loaded.SerializeAsString(), sample().SerializeAsString());
  EXPECT_EQ(id::create(settings_).SerializeAsString(), sample().SerializeAsString());
}

// The record file is the libsodium secretbox combined form (authenticator, then ciphertext) XORed with the mask.
TEST_F(Identity, SealedFormIsMaskedSecretbox) {
  auto sealed = id::encrypt("r1|X5Q1|m|B1|A1|QV7", kKey, settings_.nonce, 0x5A);
  ASSERT_TRUE(sealed.has_value());
  std::string unmasked = *sealed;
  // XOR with the same mask undoes itself, so this recovers the plain secretbox output from the
  // masked bytes.
  for (char& c : unmasked) c = static_cast<char>(static_cast<unsigned char>(c) ^ 0x5A);
  // The text has 19 characters, so the sealed form has 35 bytes and the buffer for the opened text
  // is 35 - 16 = 19. The open call writes that many bytes and needs the room in advance.
  std::string opened(unmasked.size() - crypto_secretbox_MACBYTES, '\0');
  ASSERT_EQ(crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(opened.data()),
                                       reinterpret_cast<const unsigned char*>(unmasked.data()), unmasked.size(),
                                       reinterpret_cast<const unsigned char*>(settings_.nonce.data()),
                                       reinterpret_cast<const unsigned char*>(kKey.data())),
            0);
  EXPECT_EQ(opened, "r1|X5Q1|m|B1|A1|QV7");
}

TEST_F(Identity, ArmModelCodesReadBack) {
  struct Case {
    int model;
    const char* text;
    int read_back;
  };
  // Code 0 is written with the text QV7, and code 7 falls back to that same text, so 7 cannot be
  // recovered and reads back as 0. The other codes here have their own texts and survive the round
  // trip.
  const Case cases[] = {{0, "r1|QV7|m|B1|A1|QV7", 0},  {1, "r1|QV7-Q4|m|B1|A1|QV7", 1},
                        {11, "r1|X5Q1|m|B1|A1|QV7", 11}, {51, "r1|X5R1|m|B1|A1|QV7", 51},
                        {7, "r1|QV7|m|B1|A1|QV7", 0}};
  for (const auto& c : cases) {
    RobotInfo r = sample();
    r.set_arm_model(static_cast<orvik::system::ArmModel>(c.model));
    EXPECT_EQ(id::plain_record(r), c.text);
    ASSERT_TRUE(id::save(r, kKey, settings_).has_value());
    RobotInfo loaded;
    ASSERT_TRUE(id::load(loaded, settings_).has_value());
    EXPECT_EQ(loaded.arm_model(), c.read_back) << c.model;
  }
}

TEST_F(Identity, ShortAndShiftedRecords) {
  // Two parts are enough for a load. The missing ones read as empty strings, and a missing box
  // model reads as QV7.
  store_text("r1|X6Q1");
  RobotInfo r;
  ASSERT_TRUE(id::load(r, settings_).has_value());
  EXPECT_EQ(r.name(), "r1");
  EXPECT_EQ(r.arm_model(), orvik::system::X6Q1);
  EXPECT_EQ(r.mac(), "");
  EXPECT_EQ(r.box_sn(), "");
  EXPECT_EQ(r.arm_sn(), "");
  EXPECT_EQ(r.box_model(), orvik::system::QV7);

  // A record written by an older build with a bar in its name reads back shifted; extra parts are ignored.
  store_text("a|b|X5R1|m|B|A|QV7");
  ASSERT_TRUE(id::load(r, settings_).has_value());
  // The seven parts are taken by position: "a" is the name, "b" the arm model, "X5R1" the mac, "m"
  // the box serial, "B" the arm serial, "A" the box model, and the last is dropped. "b" is no
  // known arm model text and reads as X6P1, without an error.
  EXPECT_EQ(r.name(), "a");
  EXPECT_EQ(r.arm_model(), orvik::system::X6P1);
  EXPECT_EQ(r.mac(), "X5R1");
  EXPECT_EQ(r.arm_sn(), "B");

  store_text("");  // one empty part: the default record
  ASSERT_TRUE(id::load(r, settings_).has_value());
  // r still held the shifted record from the load above, so equality with a default record shows
  // that load replaces the old contents instead of merging into them.
  EXPECT_EQ(r.SerializeAsString(), RobotInfo{}.SerializeAsString());
}

TEST_F(Identity, SaveRefusesTheSeparatorAndLeavesFilesAlone) {
  ASSERT_TRUE(id::save(sample(), kKey, settings_).has_value());
  const std::string before = read(record_file());
  // One setter for each of the four free-text fields. The record has no escape for its separator,
  // so a bar inside one of them would shift the parts after it on the next load.
  const std::function<void(RobotInfo&)> setters[] = {
      [](RobotInfo& r) { r.set_name("x|y"); }, [](RobotInfo& r) { r.set_mac("x|y"); },
      [](RobotInfo& r) { r.set_box_sn("x|y"); }, [](RobotInfo& r) { r.set_arm_sn("|"); }};
  for (const auto& set : setters) {
    RobotInfo r = sample();
    set(r);
    // The key passed here is valid but not the stored one. If save wrote the key file before
    // checking the fields, the comparison with kKey at the end of the test would show it.
    const auto saved = id::save(r, "ffffffffffffffffffffffffffffffff", settings_);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), id::SaveErrc::SeparatorInField);
  }
  // A key that cannot seal: invalid data, nothing touched.
  const auto bad_key = id::save(sample(), "short", settings_);
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error(), id::SaveErrc::InvalidData);
  EXPECT_EQ(bad_key.error().message(), "invalid data");
  EXPECT_EQ(read(key_file()), kKey);
  EXPECT_EQ(read(record_file()), before);
}

TEST_F(Identity, FilesArePrivateAndReplacedWhole) {
  ASSERT_TRUE(id::save(sample(), kKey, settings_).has_value());
  // The second save runs with both files already there, so the checks below cover replacing files
  // as well as creating them.
  ASSERT_TRUE(id::save(sample(), kKey, settings_).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& f : {key_file(), record_file()}) {
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir())) ++entries;
  EXPECT_EQ(entries, 2u);  // no temporary files left behind

  // A directory left with other modes (world-writable by an older build, say) ends private as well.
  for (const mode_t mode : {0777, 0755, 0500}) {
    ASSERT_EQ(::chmod(dir().c_str(), mode), 0);
    ASSERT_TRUE(id::save(sample(), kKey, settings_).has_value()) << std::oct << mode;
    ASSERT_EQ(::stat(dir().c_str(), &st), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so none of those may be left
    // on the directory.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << std::oct << mode;
  }
}

// A save stopped at any step leaves one of these states; load (and the next save) must find the old pair or
// the new one and leave nothing but the two files behind.
TEST_F(Identity, InterruptedSavesEndWithOneWholePair) {
  const auto staged = [&](std::string_view name) {
    return dir() / (std::string(name) + std::string(id::kStagedSuffix));
  };
  struct Case {
    const char* name;
    bool key_staged, record_staged, record_moved;  // what the stopped save had done
    bool new_pair;                                  // the pair that must come back
  };
  // The staged key decides the outcome. With a staged record alone the old pair comes back and the
  // staged file is dropped; once the staged key is there as well, the new pair wins, whether or
  // not the record has been moved into place.
  const Case cases[] = {
      {"nothing staged", false, false, false, false},
      {"record staged", false, true, false, false},
      {"both staged", true, true, false, true},
      {"record moved in", true, false, true, true},
  };
  // Sealed without saving, so that the bytes can be placed by hand under the staged name or the
  // final one.
  const std::string other_sealed = *id::encrypt_data(other(), kOtherKey, settings_);
  // Both passes call load first. In the first pass the directory is listed right after it, which
  // shows that load by itself finishes or drops the stopped save; in the second pass one more save
  // comes before the listing.
  for (const bool by_save : {false, true}) {
    for (const auto& c : cases) {
      std::filesystem::remove_all(dir());
      ASSERT_TRUE(id::save(sample(), kKey, settings_).has_value());
      if (c.record_staged) write(staged(id::kRecordFileName), other_sealed);
      // In the "record moved in" case the record file is already new while the key file still
      // holds kKey, so load can open the record only with the staged key.
      if (c.record_moved) write(record_file(), other_sealed);
      if (c.key_staged) write(staged(id::kKeyFileName), kOtherKey);
      // Temporary files of stopped writes, by this build and by older ones.
      write(dir() / (std::string(id::kKeyFileName) + ".tmp.123.0"), "junk");
      write(dir() / (std::string(id::kRecordFileName) + ".new.tmp.456.7"), "junk");
      RobotInfo r;
      ASSERT_TRUE(id::load(r, settings_).has_value()) << c.name;
      EXPECT_EQ(r.SerializeAsString(), (c.new_pair ? other() : sample()).SerializeAsString()) << c.name;
      if (by_save) {
        ASSERT_TRUE(id::save(sample(), kKey, settings_).has_value()) << c.name;
      }
      EXPECT_EQ(entries(), just_the_pair()) << c.name;
    }
  }
  // Where the pending pair cannot be moved in (a read-only mount; here a directory stands in the record's way),
  // load still reads the new pair.
  std::filesystem::remove_all(dir());
  ASSERT_TRUE(id::save(sample(), kKey, settings_).has_value());
  write(staged(id::kRecordFileName), other_sealed);
  write(staged(id::kKeyFileName), kOtherKey);
  std::filesystem::remove(record_file());
  // A directory with something in it cannot be replaced by renaming a file over it, so moving the
  // staged record into place must fail. Load then has to read both halves from the staged files.
  std::filesystem::create_directories(record_file() / "in_the_way");
  RobotInfo r;
  ASSERT_TRUE(id::load(r, settings_).has_value());
  EXPECT_EQ(r.SerializeAsString(), other().SerializeAsString());
}

// A process killed at random moments while it saves two records in turn: every time, load gives one of the two
// records exactly, and afterwards the directory holds the two files and nothing else.
TEST_F(Identity, KilledSavesLeaveTheOldOrTheNewRecord) {
  const RobotInfo records[2] = {sample(), other()};
  const std::string_view keys[2] = {kKey, kOtherKey};
  ASSERT_TRUE(id::save(records[0], keys[0], settings_).has_value());
  // The child saves without pause and reports each save it completes. Kills spread over the span of a save
  // after its first one reach every moment of a save, whatever a save costs on this machine; the record the
  // child starts with alternates, so either can be the last complete one however slow the saves are.
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < 10; ++n) ASSERT_TRUE(id::save(records[n % 2], keys[n % 2], settings_).has_value());
  // The average time of one save, in microseconds, taken from ten saves. It sets the range of the
  // kill delays below.
  const auto per_save =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start) / 10;
  std::mt19937 rng{2024};
  // If a save takes 400 microseconds, delays run from 0 to 500, which covers one save and a little
  // more. The seed is fixed, but the range follows the measured time, so the delays still differ
  // between machines.
  std::uniform_int_distribution<long> delay_us(0, per_save.count() + 100);
  int first = 0, second = 0;
  for (int round = 0; round < 200; ++round) {
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(done[0]);
      // Starting from the round number makes even rounds begin with sample() and odd rounds with
      // other(). The loop has no normal end, so the child never returns into the test framework.
      for (unsigned n = static_cast<unsigned>(round);; ++n) {
        const bool saved = id::save(records[n % 2], keys[n % 2], settings_).has_value();
        (void)!::write(done[1], saved ? "s" : "f", 1);
        // _exit skips the exit handlers and the flushing of buffers that the child inherited from
        // the parent, which would otherwise run or print twice.
        if (!saved) ::_exit(1);
      }
    }
    ::close(done[1]);
    char first_save = 0;
    // Blocks until the child has finished one save, so the delay below starts from a known point.
    // The parent has already closed its own write end; without that, a child that died before
    // reporting would leave this read waiting forever instead of returning 0.
    const ssize_t got_report = ::read(done[0], &first_save, 1);
    ::close(done[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    const int killed = ::kill(child, SIGKILL);
    int status = 0;
    const pid_t waited = ::waitpid(child, &status, 0);
    // The results are checked only after the child has been killed and reaped, so that a failed
    // assertion cannot leave a process saving into the directory. The kill succeeds even if the
    // child has already ended, since it is not yet reaped.
    ASSERT_EQ(killed, 0);
    ASSERT_EQ(waited, child);
    ASSERT_EQ(got_report, 1);
    ASSERT_EQ(first_save, 's') << "round " << round;

    RobotInfo r;
    const auto loaded = id::load(r, settings_);
    ASSERT_TRUE(loaded.has_value()) << "round " << round << ": " << id::display(loaded.error());
    const std::string got = r.SerializeAsString();
    if (got == records[0].SerializeAsString()) {
      ++first;
    } else {
      // A record that mixes fields of both matches neither serialized form and fails here.
      ASSERT_EQ(got, records[1].SerializeAsString()) << "round " << round;
      ++second;
    }
    ASSERT_EQ(entries(), just_the_pair()) << "round " << round;
  }
  // The kills landed in saves of both records.
  EXPECT_GT(first, 0);
  EXPECT_GT(second, 0);
}

TEST_F(Identity, BoxModelQz7IsLoadedAsQv7WithAnError) {
  RobotInfo qz = sample();
  qz.set_box_model(orvik::system::QZ7);
  EXPECT_EQ(id::plain_record(qz), "r1|X5Q1|m|B1|A1|QZ7");
  ASSERT_TRUE(id::save(qz, kKey, settings_).has_value());
  RobotInfo r;
  // This failure differs from those in LoadFailures: the record is filled in, with the box model
  // set to QV7, and the error is returned as well. A caller that drops the record on an error
  // would lose a usable identity.
  const auto loaded = id::load(r, settings_);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(id::display(loaded.error()), "invalid box model");
  EXPECT_EQ(r.box_model(), orvik::system::QV7);
  EXPECT_EQ(r.name(), "r1");
  EXPECT_EQ(r.arm_sn(), "A1");
}

TEST_F(Identity, KeyFileIsTrimmed) {
  ASSERT_TRUE(id::save(sample(), kKey, settings_).has_value());
  write(key_file(), std::string(kKey) + "\n");
  RobotInfo r;
  EXPECT_TRUE(id::load(r, settings_).has_value());
  // Trimming works on both ends and knows Unicode white space. If just ASCII blanks were removed,
  // the three bytes of the ideographic space would stay and make a key of 35 bytes.
  write(key_file(), "\xe3\x80\x80 " + std::string(kKey) + "\r\n");  // ideographic space before
  EXPECT_TRUE(id::load(r, settings_).has_value());
}

TEST_F(Identity, LoadFailures) {
  RobotInfo r;
  struct Case {
    const char* name;
    std::function<void()> damage;
    IdentityError error;
  };
  // The sealed record is captured before any damage is done, for the cases that cut or alter it.
  // EXPECT is used because ASSERT returns without a value, which a lambda returning a string does
  // not allow.
  const std::string good = [&] {
    EXPECT_TRUE(id::save(sample(), kKey, settings_).has_value());
    return read(record_file());
  }();
  const Case cases[] = {
      {"no key file", [&] { std::filesystem::remove(key_file()); }, IdentityError::CantOpen},
      {"no record file", [&] { std::filesystem::remove(record_file()); }, IdentityError::CantOpen},
      {"key file is a directory",
       [&] {
         std::filesystem::remove(key_file());
         std::filesystem::create_directory(key_file());
       },
       IdentityError::CantRead},
      {"key file not UTF-8", [&] { write(key_file(), "\xff\xfe"); }, IdentityError::CantRead},
      {"key of 31 bytes", [&] { write(key_file(), kKey.substr(1)); }, IdentityError::KeyCreateFail},
      {"key of 33 bytes", [&] { write(key_file(), std::string(kKey) + "0"); }, IdentityError::KeyCreateFail},
      {"wrong key", [&] { write(key_file(), "ffffffffffffffffffffffffffffffff"); }, IdentityError::DecryptFail},
      {"empty record", [&] { write(record_file(), ""); }, IdentityError::DecryptFail},
      {"15-byte record", [&] { write(record_file(), good.substr(0, 15)); }, IdentityError::DecryptFail},
      {"one byte changed",
       [&] {
         std::string bad = good;
         // The record has 35 bytes, so the byte changed is number 17, just behind the 16-byte
         // authenticator. A single flipped bit in the ciphertext is enough to make opening fail.
         bad[bad.size() / 2] ^= 1;
         write(record_file(), bad);
       },
       IdentityError::DecryptFail},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh pair, because the damage of the one before may have removed a
    // file or put a directory in its place.
    std::filesystem::remove_all(dir());
    ASSERT_TRUE(id::save(sample(), kKey, settings_).has_value());
    c.damage();
    r.Clear();
    // The marker shows that a load failing in one of these ways leaves the caller's message as it
    // was.
    r.set_name("kept");
    const auto loaded = id::load(r, settings_);
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error(), c.error) << c.name;
    EXPECT_EQ(r.name(), "kept") << c.name;
  }

  std::filesystem::remove_all(dir());
  // create returns a default record where load would report an error, so its caller cannot tell a
  // missing identity from an empty one.
  EXPECT_EQ(id::create(settings_).SerializeAsString(), RobotInfo{}.SerializeAsString());
}

TEST_F(Identity, OpenedRecordMustBeUtf8) {
  // The text is sealed correctly, so the authenticator passes and the failure comes from the UTF-8
  // check on the opened text. The caller's message is again left untouched.
  store_text("r1|\xff|m");
  RobotInfo r;
  r.set_name("kept");
  const auto loaded = id::load(r, settings_);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(id::display(loaded.error()), "isn't utf8.");
  EXPECT_EQ(r.name(), "kept");
}

TEST_F(Identity, SealingChecksKeyAndNonce) {
  EXPECT_EQ(id::encrypt("x", kKey.substr(1), settings_.nonce, 0).error(), IdentityError::KeyCreateFail);
  EXPECT_EQ(id::encrypt("x", kKey, "short nonce", 0).error(), IdentityError::NonceCreateFail);
  // The nonce must be 24 bytes, and 25 are given. The one-byte input is also too short to open, so
  // this pins the order: the nonce is judged before the sealed data.
  EXPECT_EQ(id::decrypt("x", kKey, std::string(25, 'n'), 0).error(), IdentityError::NonceCreateFail);
  // Fifteen bytes cannot even hold the 16-byte authenticator.
  EXPECT_EQ(id::decrypt(std::string(15, 'x'), kKey, settings_.nonce, 0).error(), IdentityError::DecryptFail);
  const struct {
    IdentityError e;
    std::string_view text;
  } texts[] = {{IdentityError::CantOpen, "can't open robot_info file"},
               {IdentityError::CantRead, "can't read robot_info file"},
               {IdentityError::InitFail, "secretbox init fail"},
               {IdentityError::KeyCreateFail, "secretbox key create fail"},
               {IdentityError::NonceCreateFail, "secretbox nonce create fail"},
               {IdentityError::DecryptFail, "decrypt fail"}};
  for (const auto& t : texts) EXPECT_EQ(id::display(t.e), t.text);
}

TEST_F(Identity, SettingsFromTheEnvironment) {
  ASSERT_TRUE(id::save(sample(), kKey, settings_).has_value());
  {
    // Defaults: the built-in values open what the built-in values sealed.
    const EnvVar nonce("ORVIK_IDENTITY_NONCE", nullptr), mask("ORVIK_IDENTITY_MASK", nullptr),
        dir("ORVIK_IDENTITY_DIR", nullptr);
    RobotInfo r;
    // Called without settings, load takes them from the environment, as the changed mask in the
    // next block shows.
    EXPECT_TRUE(id::load(r).has_value());
  }
  {
    const EnvVar mask("ORVIK_IDENTITY_MASK", "0x11");
    // The mask may be written in hexadecimal with a 0x prefix. The wrong mask then yields other
    // bytes after unmasking, and the authenticator rejects them.
    EXPECT_EQ(id::Settings::from_env().mask, 0x11);
    RobotInfo r;
    EXPECT_EQ(id::load(r).error(), IdentityError::DecryptFail);
  }
  {
    const EnvVar mask("ORVIK_IDENTITY_MASK", "300");  // not a byte: the built-in mask stays
    EXPECT_EQ(id::Settings::from_env().mask, id::Settings{}.mask);
  }
  {
    // 24 letters, the length a secretbox nonce must have.
    const EnvVar nonce("ORVIK_IDENTITY_NONCE", "ABCDEFGHIJKLMNOPQRSTUVWX");
    const EnvVar dir("ORVIK_IDENTITY_DIR", "/recovery/other");
    const auto s = id::Settings::from_env();
    // An absolute directory from the environment is still placed under the temporary root. The
    // expected path is spelled without its leading slash because joining an absolute path would
    // discard the root.
    EXPECT_EQ(s.directory(), root_.path() / "recovery/other");
    ASSERT_TRUE(id::save(sample(), kKey).has_value());
    RobotInfo r;
    ASSERT_TRUE(id::load(r).has_value());
    EXPECT_EQ(r.name(), "r1");
    EXPECT_EQ(id::load(r, settings_).has_value(), true);  // the first record is untouched
    // The first pair with the second nonce: directory and mask are right, so the failure comes
    // from the nonce alone.
    id::Settings mixed = settings_;
    mixed.nonce = s.nonce;
    EXPECT_EQ(id::load(r, mixed).error(), IdentityError::DecryptFail);
  }
}

TEST(IdentityKey, GenerateCup) {
  RobotInfo r;
  r.set_box_sn("B");
  r.set_arm_sn("A");
  orvik::system::HardwareInfo hw;
  hw.mutable_flange()->set_sn("F");
  hw.mutable_comboard()->set_sn("C");
  hw.add_joints()->set_sn("J1");
  hw.add_joints()->set_sn("J2");
  // This serial does not enter the hashed text, so setting it must leave the key unchanged. The
  // joints do enter, in the order they were added.
  hw.mutable_extra_io()->set_sn("ignored");
  // md5("B|A||F|C|J1|J2") = 9644fa90250ca8cce271de60d1ad2129, and the key is the MD5 of that text.
  EXPECT_EQ(id::generate_cup(r, hw), "73d774061952844dbc28565a67467016");
  // Empty input still gives a key instead of an error. An MD5 in hexadecimal has 32 characters,
  // which is the length that sealing asks of a key.
  EXPECT_EQ(id::generate_cup(RobotInfo{}, orvik::system::HardwareInfo{}), "22dc2f34d9a7dd7dc2f661461fbc91f5");
}

TEST(IdentityKey, OldModelNames) {
  // Arm code 0 and the unknown code 7 add no suffix, and box code 3 falls back to QV7. These names
  // are not the record's texts: arm 11 is "7W" here but X5Q1 in plain_record.
  const struct {
    int box, arm;
    const char* name;
  } cases[] = {{0, 0, "QV7"},      {0, 1, "QV7-Q4"}, {0, 11, "QV7-7W"}, {0, 51, "QV7-X5R1"},
               {10, 1, "QZ7-Q4"},  {0, 7, "QV7"},    {3, 11, "QV7-7W"}};
  for (const auto& c : cases) {
    RobotInfo r;
    r.set_box_model(static_cast<orvik::system::BoxModel>(c.box));
    r.set_arm_model(static_cast<orvik::system::ArmModel>(c.arm));
    EXPECT_EQ(id::get_old_model(r), c.name);
  }
}

}  // namespace
}  // namespace file_identity_test
