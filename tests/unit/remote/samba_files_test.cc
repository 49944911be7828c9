// The line edits of the Samba settings files.
#include "remote/samba_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "fakes/temp_dir.h"

namespace keelbox::remote {
namespace {

// Pins how the Samba settings files are edited, first on plain strings and then on real files
// below a temporary root. The string cases fix which lines are replaced, appended or dropped and
// how a value is written for each kind of file. The file case runs as one sequence on the same two
// files: it reads the old value, updates both files, and then checks that refused calls leave that
// result as it was.
TEST(SambaFilesTest, LineEdits) {
  // Both PASS lines are rewritten, not just the first, so no older duplicate is left in the file.
  // The final newline missing from the input is added.
  EXPECT_EQ(ReplaceOrAppendLine("A=1\nPASS=old\nPASS=older\nB=2", "PASS=", "PASS=new"),
            "A=1\nPASS=new\nPASS=new\nB=2\n");
  EXPECT_EQ(ReplaceOrAppendLine("A=1\n", "PASS=", "PASS=new"), "A=1\nPASS=new\n");
  EXPECT_EQ(ReplaceOrAppendLine("", "PASS=", "PASS=new"), "PASS=new\n");
  // The prefix has to start the line, so the commented-out entry stays. RemoveLinesContaining
  // below matches anywhere and drops the comment as well.
  EXPECT_EQ(RemoveLinesWithPrefix("SAMBA_PATH=/x\nA=1\n# SAMBA_PATH=/y\n", "SAMBA_PATH="),
            "A=1\n# SAMBA_PATH=/y\n");
  EXPECT_EQ(RemoveLinesContaining("alias ll='ls -l'\n# SAMBA_PATH was here\nexport SAMBA_PATH=x\n",
                                  "SAMBA_PATH"),
            "alias ll='ls -l'\n");
}

TEST(SambaFilesTest, BashrcValuesAreShellQuoted) {
  // The name decides the value's form: SAMBA_PATH gets the /data/time/ base in front, PASS is
  // written unchanged.
  EXPECT_EQ(EnvLine("SAMBA_PATH", "my photos"), "SAMBA_PATH=/data/time/my photos");
  EXPECT_EQ(EnvLine("PASS", "Abc123"), "PASS=Abc123");
  // Within single quotes the shell expands nothing, so $(reboot) stays text. Each quote in the
  // value closes the string, adds an escaped quote and opens it again.
  EXPECT_EQ(BashrcLine("SAMBA_PATH", "a $(reboot) 'b'"),
            R"(export SAMBA_PATH='/data/time/a $(reboot) '\''b'\''')");
  EXPECT_EQ(BashrcLine("PASS", "Abc123"), "export PASS='Abc123'");
}

TEST(SambaFilesTest, FilesAndLookup) {
  fakes::TempDir dir;
  core::Paths paths(dir.path());
  std::filesystem::create_directories(dir.path() + "/opt/smbt_install");
  std::filesystem::create_directories(dir.path() + "/root");
  std::ofstream(dir.path() + "/opt/smbt_install/.env")
      << "QUOTA=100G\nSAMBA_PATH=/data/time/old/\n";
  std::ofstream(dir.path() + "/root/.bashrc") << "alias ll='ls -l'\n";

  // Reading undoes what EnvLine adds: "/data/time/old/" loses its base and its trailing slash.
  EXPECT_EQ(GetSambaEnv(paths, std::string(kSmbtEnvFile), "SAMBA_PATH"), "old");
  EXPECT_EQ(GetSambaEnv(paths, std::string(kSmbtEnvFile), "QUOTA"), "100G");
  EXPECT_EQ(GetSambaEnv(paths, "/missing/.env", "QUOTA"), "");

  ASSERT_TRUE(UpdateOrAddSambaVariable(paths, std::string(kSmbtEnvFile), "new", "SAMBA_PATH"));
  ASSERT_TRUE(UpdateOrAddSambaVariable(paths, "/root/.bashrc", "new", "SAMBA_PATH"));
  EXPECT_EQ(*core::ReadFile(dir.path() + "/opt/smbt_install/.env"),
            "QUOTA=100G\nSAMBA_PATH=/data/time/new\n");
  EXPECT_EQ(*core::ReadFile(dir.path() + "/root/.bashrc"),
            "alias ll='ls -l'\nexport SAMBA_PATH='/data/time/new'\n");

  auto missing = UpdateOrAddSambaVariable(paths, "/nowhere/.bashrc", "x", "PASS");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("failed to open file: "))
      << missing.error().message;
  EXPECT_EQ(RemoveBashrcVariable(paths, "", "SAMBA_PATH").error().message,
            "HOME environment variable not set");

  // A value that would add lines of its own to the files is refused and changes nothing.
  for (const std::string value :
       {std::string("Abc123\nSAMBA_PATH=/"), std::string("a\rb"), std::string("a\0b", 3)}) {
    // The explicit length 3 keeps the NUL inside the last value, which would otherwise end at "a".
    for (const std::string file : {std::string(kSmbtEnvFile), std::string("/root/.bashrc")}) {
      EXPECT_FALSE(UpdateOrAddSambaVariable(paths, file, value, "PASS")) << file;
    }
  }
  EXPECT_EQ(*core::ReadFile(dir.path() + "/opt/smbt_install/.env"),
            "QUOTA=100G\nSAMBA_PATH=/data/time/new\n");
  EXPECT_EQ(*core::ReadFile(dir.path() + "/root/.bashrc"),
            "alias ll='ls -l'\nexport SAMBA_PATH='/data/time/new'\n");
}

}  // namespace
}  // namespace keelbox::remote
