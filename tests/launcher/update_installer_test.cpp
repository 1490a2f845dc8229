// The install of an update archive into a temporary install folder: its
// signature and digest taken from the one open file, each kind of entry a
// release never holds refused with nothing staged, the swap, the way back,
// and the repair of every state an interrupted install leaves.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/update/update_installer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_archive.h"
#include "tests/support/update_signer.h"

namespace {

namespace fs = std::filesystem;
using namespace brevanto::test;
using Kind = ArchiveItem::Kind;

// The signature covers this name together with the digest, so the tests that change either one
// build on it.
constexpr char kName[] = "Brevanto_App_9.0.0.tar.gz";

// One temporary folder per test, with an installed "old" product, the Updates folder beside it and
// a signing key. The staging and old trees appear next to the install folder, so they stay inside
// the temporary folder too and vanish with it.
struct Trees {
  Trees() {
    for (const ArchiveItem& item : product_tree_items("old")) {
      // Only files are written out; other kinds of entry exist for archives and are not needed in
      // an installed tree.
      if (item.kind == Kind::file) {
        root.write("brevanto/" + item.name, item.content);
      }
    }
    fs::permissions(install / "bin/brevanto-app", fs::perms(0755));
    fs::create_directories(updates);
  }

  // Puts the archive and its signature where BrevantoUser leaves them;
  // the published digest.
  std::string publish(const std::string& bytes, const UpdateSigner& signer) const {
    // The digest is returned so that a test can hand the installer this one or a different one, in
    // place of the digest an update server would publish.
    const std::string digest = UpdateSigner::sha256Hex(bytes);
    root.write("Updates/" + std::string(kName), bytes);
    root.write("Updates/" + std::string(kName) + ".sig", signer.sign(kName, digest));
    return digest;
  }

  std::string version() const { return TempDir::read(install / "share/brevanto/version"); }
  // True while either neighbour of the install folder exists: the tree being unpacked or the one
  // put aside. A finished, rolled back or refused update has to leave neither.
  bool leftovers() const {
    return fs::exists(fs::path(install.string() + ".staging")) ||
           fs::exists(fs::path(install.string() + ".old"));
  }

  // Has to stay declared before the two paths, since members are initialised in this order and
  // both paths are built from it.
  TempDir root;
  fs::path install = root.path() / "brevanto";
  fs::path updates = root.path() / "Updates";
  UpdateSigner key;
};

// The installer trusts the key of these trees, so whatever publish signs with that key passes the
// signature check.
UpdateInstaller installerOf(const Trees& trees, update_archive::Limits limits = {}) {
  UpdateInstaller::Options options;
  options.publicKeyPem = trees.key.publicPem();
  options.limits = limits;
  return UpdateInstaller(trees.install, options);
}

// Follows a good update through its three steps: stage unpacks beside the install folder, swapIn
// exchanges the trees, and finish removes the old one. Until finish is called, the way back stays
// open.
TEST(UpdateInstallerTest, AValidArchiveIsSwappedInAndTheOldTreeKeptUntilFinished) {
  Trees trees;
  std::vector<ArchiveItem> items = product_tree_items("new");
  // The extra entries are unusual but allowed. "share/brevanto/up" climbs two folders from
  // share/brevanto, which lands on the tree's own bin, so it stays inside. The hard link comes
  // after the file it names.
  items.push_back(ArchiveItem::symlink("share/brevanto/current", "version"));
  items.push_back(ArchiveItem::symlink("share/brevanto/up", "../../bin"));
  items.push_back(ArchiveItem::hardlink("bin/client-again", "bin/BrevantoClient"));
  items.push_back(ArchiveItem::file("share/brevanto/deep/er/file", "x", 0600));
  const std::string digest = trees.publish(make_update_archive(items), trees.key);
  UpdateInstaller installer = installerOf(trees);

  // An empty text means success; otherwise the text is the reason for the refusal.
  ASSERT_EQ(installer.stage(trees.updates / kName, digest), "");
  struct stat staging {};
  ASSERT_EQ(lstat(installer.stagingFolder().c_str(), &staging), 0);
  EXPECT_EQ(staging.st_mode & 0777, 0700u) << "staged trees are private until swapped in";
  // Staging alone must leave the running product untouched.
  EXPECT_EQ(trees.version(), "old");

  ASSERT_EQ(installer.swapIn(), "");
  EXPECT_EQ(trees.version(), "new");
  // Read through the symbolic link, so this shows that the link still leads to the version file
  // after the tree was moved.
  EXPECT_EQ(TempDir::read(trees.install / "share/brevanto/current"), "new");
  EXPECT_EQ(TempDir::read(trees.install / "bin/client-again"), "new BrevantoClient");
  EXPECT_EQ(fs::status(trees.install / "bin/BrevantoUser").permissions() & fs::perms::all,
            fs::perms(0755));
  // The archive gave this file mode 0600 and it is installed as 0644: a plain file does not keep
  // the mode from the archive.
  EXPECT_EQ(
      fs::status(trees.install / "share/brevanto/deep/er/file").permissions() & fs::perms::all,
      fs::perms(0644));
  // The staged folder was private at 0700, so the swap has to give it the mode of the folder it
  // replaces, or other users would lose access.
  EXPECT_EQ(fs::status(trees.install).permissions(),
            fs::status(installer.oldFolder()).permissions());
  EXPECT_EQ(TempDir::read(installer.oldFolder() / "share/brevanto/version"), "old");
  EXPECT_FALSE(fs::exists(installer.stagingFolder()));

  installer.finish();
  EXPECT_FALSE(trees.leftovers());
  EXPECT_EQ(trees.version(), "new");
}

TEST(UpdateInstallerTest, RollingBackPutsTheOldTreeInPlaceAndRemovesTheNewOne) {
  Trees trees;
  const std::string digest =
      trees.publish(make_update_archive(product_tree_items("new")), trees.key);
  UpdateInstaller installer = installerOf(trees);
  ASSERT_EQ(installer.stage(trees.updates / kName, digest), "");
  ASSERT_EQ(installer.swapIn(), "");
  // Rolling back is possible only between swapIn and finish, while the old tree still lies beside
  // the new one.
  ASSERT_EQ(installer.rollBack(), "");
  EXPECT_EQ(trees.version(), "old");
  EXPECT_FALSE(trees.leftovers());
}

// Each archive here is a complete product tree plus entries that break one rule, or a complete
// tree under a tight limit. It is properly signed with its true digest, so the refusal has to come
// from the entry rules and not from the checks before them.
TEST(UpdateInstallerTest, ArchivesWithEntriesOutsideTheRulesAreRefusedAndNothingIsStaged) {
  struct Case {
    const char* what;
    std::vector<ArchiveItem> extra;
    // A part of the expected message. It ties each row to its own rule, so an archive refused for
    // some other reason fails the test.
    const char* refusal;
    update_archive::Limits limits = {};
  };
  update_archive::Limits tinyFiles;
  // The file "big" has 2000 bytes, twice this bound, while the product's small stub files stay
  // below it.
  tinyFiles.maxFileBytes = 1000;
  update_archive::Limits tinyTotal;
  // No single file needs to be large here: the sizes are added up, and the product tree alone
  // passes 60 bytes.
  tinyTotal.maxTotalBytes = 60;
  update_archive::Limits fewEntries;
  fewEntries.maxEntries = 5;
  const std::string big(2000, 'x');
  // Each escape aims at the test's folder beside the install folder.
  const std::vector<Case> cases = {
      {"traversal", {ArchiveItem::file("../evil", "x")}, "\"..\""},
      {"deep traversal", {ArchiveItem::file("bin/../../evil", "x")}, "\"..\""},
      {"absolute name", {ArchiveItem::file("/tmp/brevanto-update-test-evil", "x")}, "absolute"},
      {"link leaving the tree",
       {ArchiveItem::symlink("bin/evil", "../../evil")},
       "leaving the tree"},
      {"absolute link", {ArchiveItem::symlink("bin/evil", "/etc/passwd")}, "absolute"},
      {"link climbing after a name",
       {ArchiveItem::symlink("bin/up", ".."), ArchiveItem::symlink("bin/evil", "up/../..")},
       "climbs after a name"},
      {"file written through a link",
       {ArchiveItem::symlink("share/brevanto/out", ".."),
        ArchiveItem::file("share/brevanto/out/evil", "x")},
       "through a link"},
      {"file over a link",
       {ArchiveItem::symlink("share/brevanto/evil", "version"),
        ArchiveItem::file("share/brevanto/evil", "x")},
       "cannot create the file"},
      {"hard link leaving the tree", {ArchiveItem::hardlink("bin/evil", "../evil")}, "hard link"},
      {"hard link to a link",
       {ArchiveItem::symlink("bin/l", "brevanto-app"), ArchiveItem::hardlink("bin/evil", "bin/l")},
       "hard link to no file"},
      {"device", {ArchiveItem::special("bin/null", Kind::device)}, "device"},
      {"fifo", {ArchiveItem::special("bin/pipe", Kind::fifo)}, "device, FIFO"},
      {"an entry twice",
       {ArchiveItem::program("bin/BrevantoUser", "again")},
       "cannot create the file"},
      {"file over the bound of one file",
       {ArchiveItem::file("big", big)},
       "bound of one file",
       tinyFiles},
      {"files over the bound of all", {}, "bound of the whole archive", tinyTotal},
      {"too many entries", {}, "more entries", fewEntries},
      {"a folder beside bin and share", {ArchiveItem::file("lib/libx.so", "x")}, "no product tree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Trees trees;
    std::vector<ArchiveItem> items = product_tree_items("new");
    // The bad entries come last, so part of a good tree has already been unpacked when the refusal
    // comes. That makes the check for leftovers below meaningful.
    items.insert(items.end(), c.extra.begin(), c.extra.end());
    const std::string digest = trees.publish(make_update_archive(items), trees.key);
    UpdateInstaller installer = installerOf(trees, c.limits);
    const std::string error = installer.stage(trees.updates / kName, digest);
    EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    EXPECT_FALSE(trees.leftovers());
    // "../evil", seen from the staging folder, is this path. The message alone would not prove
    // that nothing was written before the refusal.
    EXPECT_FALSE(fs::exists(trees.root.path() / "evil"));
    EXPECT_FALSE(fs::exists("/tmp/brevanto-update-test-evil"));
    EXPECT_EQ(trees.version(), "old");
  }
}

// Each row spoils one thing about an otherwise good update. The first rows break the signature,
// the digest or the file itself; the last three are correctly signed but do not hold a usable
// archive.
TEST(UpdateInstallerTest, AnUpdateWhoseSignatureOrDigestDoNotHoldIsNeverUnpacked) {
  struct Case {
    const char* what;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"signed by another key", "valid signature"},
      {"signed under another name", "valid signature"},
      {"another digest published", "published digest"},
      {"signature cut short", "not 64 bytes"},
      {"no signature", "missing"},
      {"archive behind a link", "cannot open the update"},
      {"not an archive", "refused"},
      {"archive cut short", "cannot read"},
      {"missing program", "no program bin/BrevantoWatchdog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Trees trees;
    const std::string what = c.what;
    std::vector<ArchiveItem> items = product_tree_items("new");
    // Takes off the last two entries, which removes bin/BrevantoWatchdog from the tree. The
    // archive stays well formed and only the product is incomplete.
    if (what == "missing program") items.pop_back(), items.pop_back();
    std::string bytes = make_update_archive(items);
    // The bytes are damaged before publish, so signature and digest fit the damaged file.
    // Otherwise the digest check would refuse it first and the reading of the archive would go
    // untested.
    if (what == "not an archive") bytes = std::string(4096, 'z');
    if (what == "archive cut short") bytes.resize(bytes.size() / 2);
    std::string digest = trees.publish(bytes, trees.key);
    const fs::path signature = trees.updates / (std::string(kName) + ".sig");
    if (what == "signed by another key") {
      // A new signer has a key of its own; the name and digest it signs are right.
      trees.root.write("Updates/" + std::string(kName) + ".sig",
                       UpdateSigner().sign(kName, digest));
    } else if (what == "signed under another name") {
      // The key and the digest are right, but the signed name is another release, so a signature
      // cannot be moved to a different file name.
      trees.root.write("Updates/" + std::string(kName) + ".sig",
                       trees.key.sign("Brevanto_App_9.0.1.tar.gz", digest));
    } else if (what == "another digest published") {
      // Changed only after signing: the file and its signature still fit together and just the
      // published digest disagrees.
      digest = UpdateSigner::sha256Hex("something else");
    } else if (what == "signature cut short") {
      // 63 bytes is one short of the 64 a signature has to have.
      trees.root.write("Updates/" + std::string(kName) + ".sig",
                       TempDir::read(signature).substr(0, 63));
    } else if (what == "no signature") {
      fs::remove(signature);
    } else if (what == "archive behind a link") {
      // The link leads to the same bytes, and signature and digest still fit, so the refusal can
      // only be due to the link.
      fs::rename(trees.updates / kName, trees.root.path() / "elsewhere.tar.gz");
      fs::create_symlink(trees.root.path() / "elsewhere.tar.gz", trees.updates / kName);
    }
    UpdateInstaller installer = installerOf(trees);
    const std::string error = installer.stage(trees.updates / kName, digest);
    EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    EXPECT_FALSE(trees.leftovers());
    EXPECT_EQ(trees.version(), "old");
  }
}

// An install can stop at any step, and what is left is told by which of the three folders exist.
// Repair keeps the install folder if it is there, otherwise moves the old tree back, and removes
// the rest. A staged tree is never promoted, since nothing shows that it was unpacked completely.
TEST(UpdateInstallerTest, RepairLeavesOneWholeTreeAfterEveryInterruptedState) {
  struct Case {
    const char* what;
    bool staging;      // a partly unpacked tree beside the install folder
    bool old;          // the tree before, put aside
    bool install;      // the install folder present
    // The version file holds "current" in the install folder and "aside" in the old tree, so its
    // text tells which tree ended up in place.
    const char* runs;  // the tree in place afterwards
  };
  const std::vector<Case> cases = {
      {"unpacking interrupted", true, false, true, "current"},
      {"swapped, the tree before not yet removed", false, true, true, "current"},
      {"moved aside, nothing in place", false, true, false, "aside"},
      {"moved aside with the staged tree beside", true, true, false, "aside"},
      {"nothing interrupted", false, false, true, "current"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const fs::path install = root.path() / "brevanto";
    if (c.install) {
      root.write("brevanto/share/brevanto/version", "current");
      root.write("brevanto/bin/brevanto-app", "");
    }
    if (c.old) {
      root.write("brevanto.old/share/brevanto/version", "aside");
      root.write("brevanto.old/bin/brevanto-app", "");
    }
    if (c.staging) root.write("brevanto.staging/bin/half", "half");
    // Repair works from the folder path alone, without a key or an installer object, so it can run
    // before any update is attempted.
    UpdateInstaller::repair(install);
    EXPECT_EQ(TempDir::read(install / "share/brevanto/version"), c.runs);
    // Checked in every row, including the one where the old tree became the install folder: it has
    // to be moved and not copied.
    EXPECT_FALSE(fs::exists(root.path() / "brevanto.old"));
    EXPECT_FALSE(fs::exists(root.path() / "brevanto.staging"));
  }
}

// Replacing the folder as a whole would take foreign files with it, so it counts as the product's
// own only if it holds the launcher and nothing besides the product. A shared prefix fails on
// share/applications, and a tree without brevanto-app fails even though it has another program.
TEST(UpdateInstallerTest, OnlyAFolderHoldingTheProductAloneIsTakenForAProductTree) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    bool product;
  };
  const std::vector<Case> cases = {
      {"the product's tree", {"bin/brevanto-app", "share/brevanto/autolaunch/x"}, true},
      {"a shared prefix", {"bin/brevanto-app", "share/applications/x.desktop"}, false},
      {"other folders beside", {"bin/brevanto-app", "lib/libx.so"}, false},
      {"no launcher", {"bin/BrevantoClient"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    for (const std::string& file : c.files) root.write("tree/" + file, "x");
    // For the product's tree this is what a finished swap leaves behind. Beside any other folder
    // the same name may belong to someone else.
    root.write("tree.old/x", "someone's");
    std::string why;
    EXPECT_EQ(UpdateInstaller::isProductTree(root.path() / "tree", why), c.product) << why;
    // Nothing beside a folder that is not the product's own is repaired away.
    UpdateInstaller::repair(root.path() / "tree");
    // Repair has to make the same decision by itself: tree.old goes when the folder is the
    // product's and stays in the other rows.
    EXPECT_EQ(fs::exists(root.path() / "tree.old"), !c.product);
  }
}

}  // namespace
