// File copies, directory trees, owners, the access check and scrubbing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "keb/kebutil.h"
#include "temp_dir.h"

namespace {

using keb::test::TempDir;

// Uses lstat, so a symbolic link answers for itself. The mask drops the file type, and a missing
// path gives mode_t(-1), which no real mode equals.
mode_t mode_of(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

// For a link this is the owner of the link, which is what lets the chown test tell the link from
// its target.
uid_t owner_of(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
}

// A dangling link counts as existing, so a link that was wrongly copied is noticed even if it
// leads nowhere.
bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// Runs f with the umask set to m.
template <typename F>
void with_umask(mode_t m, F &&f) {
    // The umask belongs to the whole process, so it is put back for the tests that follow.
    mode_t old = umask(m);
    f();
    umask(old);
}

TEST(CopyFile, ReplacesTheTargetWholeWithOwnerAndMode) {
    TempDir d;
    d.write("src", std::string("short"));
    // Much longer than the 5 bytes of the source: a copy that did not shorten the target would
    // leave 9995 old bytes behind.
    d.write("dst", std::string(10000, 'o'));
    EXPECT_EQ(libkeb_file_copy_file(d.file("src").c_str(), d.file("dst").c_str(), 0640, getuid(),
                                    getgid()),
              0);
    EXPECT_EQ(d.read("dst"), "short") << "an existing target is shortened";
    EXPECT_EQ(mode_of(d.file("dst")), 0640u);

    // 12305 bytes, not a multiple of 4096, so a copy in blocks of that size has to handle a short
    // last one.
    std::string big(3 * 4096 + 17, 'b');
    d.write("big", big);
    EXPECT_EQ(libkeb_file_copy_file(d.file("big").c_str(), d.file("new").c_str(), 0600, getuid(),
                                    getgid()),
              0);
    EXPECT_EQ(d.read("new"), big);

    // A missing source: 1, the target stays. An unopenable target: 1.
    EXPECT_EQ(libkeb_file_copy_file(d.file("none").c_str(), d.file("dst").c_str(), 0600, getuid(),
                                    getgid()),
              1);
    // The failed copy must not have emptied the target, so the source has to be opened before the
    // target is touched.
    EXPECT_EQ(d.read("dst"), "short");
    EXPECT_EQ(libkeb_file_copy_file(d.file("src").c_str(), d.file("no/dir").c_str(), 0600, getuid(),
                                    getgid()),
              1);
    // The target is never written through a symbolic link.
    d.write("victim", std::string("victim"));
    ASSERT_EQ(symlink(d.file("victim").c_str(), d.file("trap").c_str()), 0);
    EXPECT_EQ(libkeb_file_copy_file(d.file("src").c_str(), d.file("trap").c_str(), 0600, getuid(),
                                    getgid()),
              1);
    EXPECT_EQ(d.read("victim"), "victim");
}

// A FIFO planted at the destination must neither hang the copy (an open for
// writing waits for a reader) nor be removed.
TEST(CopyFile, AFifoAtTheTargetFailsAtOnce) {
    TempDir d;
    d.write("src", std::string("data"));
    ASSERT_EQ(mkfifo(d.file("fifo").c_str(), 0666), 0);
    const std::string skel = d.file("skel"), home = d.file("home");
    ASSERT_EQ(mkdir(skel.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    d.write("skel/.profile", std::string("p"));
    ASSERT_EQ(mkfifo((home + "/.profile").c_str(), 0666), 0);
    // The copies run in a child so that a blocked open cannot hang the whole test program.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // If an open does wait, SIGALRM ends the child after 10 seconds and WIFEXITED below turns
        // false.
        alarm(10);
        int a = libkeb_file_copy_file(d.file("src").c_str(), d.file("fifo").c_str(), 0644, getuid(),
                                      getgid());
        int b = libkeb_file_copy_dir_contents(skel.c_str(), home.c_str(), getuid(), getgid(), 1, 1);
        // The two calls report differently: copying one file onto the FIFO fails with 1, while the
        // directory copy passes over that entry and still returns 0.
        _exit(a == 1 && b == 0 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st)) << "killed by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // lstat does not open the FIFO, so this look at it cannot block.
    struct stat fst;
    ASSERT_EQ(lstat(d.file("fifo").c_str(), &fst), 0);
    EXPECT_TRUE(S_ISFIFO(fst.st_mode));
}

TEST(CopySymlink, AsALinkOrAsTheFileItNames) {
    TempDir d;
    d.write("file", std::string("content"));
    // Differs from the 0600 passed in below, so the result shows which of the two modes was used.
    chmod(d.file("file").c_str(), 0751);
    // The target is relative to the link's own directory. Resolved against the working directory
    // of the test it would not be found.
    ASSERT_EQ(symlink("file", d.file("rel").c_str()), 0);

    // The last argument chooses the form: 1 makes a link with the same target text, 0 copies the
    // content of the file it names.
    EXPECT_EQ(libkeb_file_copy_symlink(d.file("rel").c_str(), d.file("as_link").c_str(), 0600,
                                       getuid(), getgid(), 1),
              0);
    EXPECT_EQ(std::filesystem::read_symlink(d.file("as_link")).string(), "file");

    // A relative target names the file beside the link; its mode is kept.
    EXPECT_EQ(libkeb_file_copy_symlink(d.file("rel").c_str(), d.file("as_file").c_str(), 0600,
                                       getuid(), getgid(), 0),
              0);
    EXPECT_EQ(d.read("as_file"), "content");
    EXPECT_EQ(mode_of(d.file("as_file")), 0751u);

    // A target longer than 255 characters is refused, never cut.
    std::string long_target = d.path() + "/" + std::string(300, 'x');
    // symlink() stores the text without looking it up, so a link can hold a name that no file
    // could have.
    ASSERT_EQ(symlink(long_target.c_str(), d.file("long").c_str()), 0);
    EXPECT_EQ(libkeb_file_copy_symlink(d.file("long").c_str(), d.file("long_copy").c_str(), 0600,
                                       getuid(), getgid(), 1),
              1);
    EXPECT_FALSE(exists(d.file("long_copy")));

    // As a link this could be copied, but with 0 there is no file to read, so the call fails.
    ASSERT_EQ(symlink("missing", d.file("dangling").c_str()), 0);
    EXPECT_EQ(libkeb_file_copy_symlink(d.file("dangling").c_str(), d.file("c1").c_str(), 0600,
                                       getuid(), getgid(), 0),
              1);
    // Not a link: nothing done, 0.
    EXPECT_EQ(libkeb_file_copy_symlink(d.file("file").c_str(), d.file("c2").c_str(), 0600, getuid(),
                                       getgid(), 1),
              0);
    EXPECT_FALSE(exists(d.file("c2")));
}

TEST(CopyDirContents, TreeWithModesLinksAndSkippedEntries) {
    TempDir d;
    const std::string src = d.file("skel"), dst = d.file("home");
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    // The target directory has to be there beforehand, as the function fills it and is given only
    // the contents of src.
    ASSERT_EQ(mkdir(dst.c_str(), 0700), 0);
    d.write("skel/.profile", std::string("export A=1\n"));
    // The mode is set by hand because the one a new file gets depends on the umask.
    chmod((src + "/.profile").c_str(), 0644);
    ASSERT_EQ(mkdir((src + "/bin").c_str(), 0750), 0);
    d.write("skel/bin/tool", std::string("#!/bin/sh\n"));
    chmod((src + "/bin/tool").c_str(), 0755);
    ASSERT_EQ(symlink(".profile", (src + "/.bashrc").c_str()), 0);
    // Neither a file, a directory nor a link. The copy below leaves it out and still returns 0.
    ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0600), 0);

    // The last two arguments are recursion and keep_links, in that order; the calls further down
    // turn them off.
    EXPECT_EQ(libkeb_file_copy_dir_contents(src.c_str(), dst.c_str(), getuid(), getgid(), 1, 1), 0);
    EXPECT_EQ(d.read("home/.profile"), "export A=1\n");
    EXPECT_EQ(mode_of(dst + "/.profile"), 0644u);
    EXPECT_EQ(mode_of(dst + "/bin"), 0750u);
    EXPECT_EQ(mode_of(dst + "/bin/tool"), 0755u);
    // The link text is copied unchanged, so .bashrc in the new home names the .profile beside it
    // and not the one in skel.
    EXPECT_EQ(std::filesystem::read_symlink(dst + "/.bashrc").string(), ".profile");
    EXPECT_FALSE(exists(dst + "/fifo"));

    // Without recursion the directory is made empty; without keep_links the
    // link's file is copied.
    const std::string flat = d.file("flat");
    ASSERT_EQ(mkdir(flat.c_str(), 0700), 0);
    EXPECT_EQ(libkeb_file_copy_dir_contents(src.c_str(), flat.c_str(), getuid(), getgid(), 0, 0),
              0);
    EXPECT_TRUE(std::filesystem::is_empty(flat + "/bin"));
    EXPECT_FALSE(std::filesystem::is_symlink(flat + "/.bashrc"));
    EXPECT_EQ(d.read("flat/.bashrc"), "export A=1\n");

    // A missing source directory is an error, unlike a single entry that is skipped.
    EXPECT_EQ(libkeb_file_copy_dir_contents(d.file("none").c_str(), dst.c_str(), getuid(), getgid(),
                                            1, 1),
              1);
}

// The tree's owner may plant links towards files that only root can read;
// without keep_links they must not be followed out of the tree (nor into a
// directory: two links to "." would copy for ever).
TEST(CopyDirContents, LinksOutOfTheTreeAreNotFollowedWithoutKeepLinks) {
    TempDir d;
    const std::string src = d.file("src"), dst = d.file("dst"), outside = d.file("outside");
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    d.write("outside/secret", std::string("root only"));
    chmod(d.file("outside/secret").c_str(), 0600);
    ASSERT_EQ(mkdir((src + "/sub").c_str(), 0755), 0);
    d.write("src/sub/inside", std::string("in"));
    // Only the last link leads to a regular file inside the tree. The others leave it or name a
    // directory, and both kinds must be left out.
    const struct {
        const char *name, *target;
        bool copied;
    } links[] = {
        {"abs", "", false},  // filled in below: the absolute path of the secret
        {"rel", "../outside/secret", false},
        {"dir", "../outside", false},
        {"self", ".", false},
        {"again", ".", false},
        {"shadow", "/etc/shadow", false},
        {"inside", "sub/inside", true},
    };
    const std::string secret = d.file("outside/secret");
    for (const auto &l : links)
        ASSERT_EQ(symlink(*l.target ? l.target : secret.c_str(), (src + "/" + l.name).c_str()), 0)
            << l.name;

    // Recursion is on and keep_links off. Links that are left out are no failure, so the result is
    // 0 although most of them are not copied.
    EXPECT_EQ(libkeb_file_copy_dir_contents(src.c_str(), dst.c_str(), getuid(), getgid(), 1, 0), 0);
    for (const auto &l : links) EXPECT_EQ(exists(dst + "/" + l.name), l.copied) << l.name;
    // The link arrives as a regular file with the content of sub/inside, which is also copied at
    // its own place.
    EXPECT_EQ(d.read("dst/inside"), "in");
    EXPECT_FALSE(std::filesystem::is_symlink(dst + "/inside"));
    EXPECT_EQ(d.read("dst/sub/inside"), "in");
}

TEST(CreatePath, AncestorsWithTheExactMode) {
    TempDir d;
    // A plain mkdir with 0755 would give 0700 under this umask, so the modes checked below prove
    // that the function sets them itself.
    with_umask(077, [&] {
        EXPECT_EQ(libkeb_file_create_path(d.file("a/b/c").c_str(), 0755), 0);
        EXPECT_EQ(libkeb_file_create_path(d.file("a/b/c").c_str(), 0700), 0) << "exists";
    });
    EXPECT_EQ(mode_of(d.file("a")), 0755u);
    // Still 0755 although the second call asked for 0700: a directory that already exists keeps
    // its mode.
    EXPECT_EQ(mode_of(d.file("a/b/c")), 0755u);
    // The trailing slash must not be taken for one more, empty component.
    EXPECT_EQ(libkeb_file_create_path(d.file("trail/").c_str(), 0700), 0);
    EXPECT_EQ(mode_of(d.file("trail")), 0700u);

    // Takes parent and name apart; the slash at the end of the parent does no harm.
    EXPECT_EQ(libkeb_file_create_directory(d.file("a/").c_str(), "d", 0711), 0);
    EXPECT_EQ(mode_of(d.file("a/d")), 0711u);
    // Neither x nor x/y exists yet, so the missing parents are made as well.
    EXPECT_EQ(libkeb_file_create_directory(d.file("x/y").c_str(), "z", 0750), 0);
    EXPECT_EQ(mode_of(d.file("x/y/z")), 0750u);

    d.write("file", std::string("x"));
    // A regular file stands where a directory is needed, and the call reports it instead of
    // replacing the file.
    EXPECT_EQ(libkeb_file_create_path(d.file("file/sub").c_str(), 0755), 1);
}

TEST(ClearDirectory, RemovesEverythingBelowWithoutFollowingLinks) {
    TempDir d;
    const std::string state = d.file("state"), outside = d.file("outside");
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    d.write("outside/keep", std::string("k"));
    ASSERT_EQ(libkeb_file_create_path((state + "/kebcd/deep/er").c_str(), 0755), 0);
    d.write("state/kebcd/users.kdb", std::string("u"));
    d.write("state/kebcd/deep/er/f", std::string("f"));
    // The links sit at two depths, so the rule has to hold in nested directories and not just near
    // the top.
    ASSERT_EQ(symlink(outside.c_str(), (state + "/kebcd/link").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (state + "/kebcd/deep/dirlink").c_str()), 0);

    // With 0 the directory itself stays and only its contents go; the call with 1 further down
    // removes it too.
    EXPECT_EQ(libkeb_file_clear_directory(state.c_str(), 0), 0);
    EXPECT_TRUE(exists(state));
    EXPECT_TRUE(std::filesystem::is_empty(state));
    // The links were removed as entries. Had one been followed, this file would be gone.
    EXPECT_EQ(d.read("outside/keep"), "k");

    // A symbolic link as the directory itself is refused.
    ASSERT_EQ(symlink(outside.c_str(), d.file("linked").c_str()), 0);
    // Refused even with 1, so neither the link's target nor anything in it is cleared.
    EXPECT_EQ(libkeb_file_clear_directory(d.file("linked").c_str(), 1), 1);
    EXPECT_EQ(d.read("outside/keep"), "k");

    d.write("state/x", std::string("x"));
    EXPECT_EQ(libkeb_file_clear_directory(state.c_str(), 1), 0);
    EXPECT_FALSE(exists(state));
    // The directory went with the call before, and a missing one is an error here, not an empty
    // success.
    EXPECT_EQ(libkeb_file_clear_directory(state.c_str(), 0), 1);
}

TEST(Chown, TreeWithoutFollowingLinks) {
    TempDir d;
    const std::string top = d.file("top"), outside = d.file("outside");
    ASSERT_EQ(libkeb_file_create_path((top + "/sub/subsub").c_str(), 0755), 0);
    d.write("top/sub/f", std::string("f"));
    d.write("outside", std::string("o"));
    ASSERT_EQ(symlink(outside.c_str(), (top + "/sub/link").c_str()), 0);
    // The result is an errno value, unlike the plain 1 of the copy functions.
    EXPECT_EQ(libkeb_chown(d.file("missing").c_str(), getuid(), getgid(), 1), ENOENT);
    // Without root a process may still set its files to the ids they already have, so that much is
    // checked before skipping.
    if (geteuid() != 0) {
        EXPECT_EQ(libkeb_chown(top.c_str(), getuid(), getgid(), 1), 0);
        GTEST_SKIP() << "changing owners to another user needs root";
    }
    const uid_t uid = 54321;
    const gid_t gid = 54322;
    EXPECT_EQ(libkeb_chown(top.c_str(), uid, gid, 1), 0);
    for (auto p : {top, top + "/sub", top + "/sub/subsub", top + "/sub/f", top + "/sub/link"})
        EXPECT_EQ(owner_of(p), uid) << p;
    // This test runs as root from here on, so the files it made belong to uid 0 until they are
    // changed.
    EXPECT_EQ(owner_of(outside), 0u) << "the link's target is not touched";

    // A hard link planted in the tree to a file outside: that file keeps
    // its owner.
    ASSERT_EQ(link(outside.c_str(), (top + "/sub/hard").c_str()), 0);
    // The extra hard link is passed over and is no error. Changing it would change the outside
    // file, since both names share one inode.
    EXPECT_EQ(libkeb_chown(top.c_str(), uid, gid, 1), 0);
    EXPECT_EQ(owner_of(outside), 0u) << "a file with another link is not given away";
    EXPECT_EQ(owner_of(top + "/sub/f"), uid);
    unlink((top + "/sub/hard").c_str());

    // Not recursive: the top only.
    EXPECT_EQ(libkeb_chown(top.c_str(), 0, 0, 0), 0);
    EXPECT_EQ(owner_of(top), 0u);
    EXPECT_EQ(owner_of(top + "/sub"), uid);
    // A link as the path itself: the link changes, not what it names.
    EXPECT_EQ(libkeb_chown((top + "/sub/link").c_str(), 0, 0, 1), 0);
    EXPECT_EQ(owner_of(outside), 0u);
}

// The access check uses the effective ids, as a set-uid program needs.
TEST(Access, EffectiveIds) {
    TempDir d;
    d.write("secret", std::string("s"));
    chmod(d.file("secret").c_str(), 0600);
    EXPECT_EQ(libkeb_access(d.file("secret").c_str(), R_OK), 0);
    // Cleared first so that the ENOENT checked below must come from this call.
    errno = 0;
    EXPECT_EQ(libkeb_access(d.file("missing").c_str(), F_OK), -1);
    EXPECT_EQ(errno, ENOENT);
    if (geteuid() != 0) GTEST_SKIP() << "switching the effective uid needs root";
    // Lets other users pass through the directory, so that the refusal in the child comes from the
    // mode of the file itself.
    chmod(d.path().c_str(), 0755);
    pid_t pid = fork();
    // The group ids change before the user ids, because once the effective uid is no longer 0 the
    // process may not change them. Exit codes 2 and 3 mark a failed setup, 1 a wrong answer.
    if (pid == 0) {
        // Real uid root, effective uid nobody: access() would say yes.
        if (setresgid(0, 65534, 0) != 0 || setresuid(0, 65534, 0) != 0) _exit(2);
        // access() goes by the real uid, which is still 0. This confirms that the two checks
        // really differ in this setup.
        if (access(d.file("secret").c_str(), R_OK) != 0) _exit(3);
        errno = 0;
        int r = libkeb_access(d.file("secret").c_str(), R_OK);
        _exit(r == -1 && errno == EACCES ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(ScrubFile, ZerosOverTheWholeSize) {
    TempDir d;
    d.write("cache", std::string(1000, 'p'));
    int fd = open(d.file("cache").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Leaves the offset at the end. The scrub has to go back to the start by itself, or it would
    // append zeros after the old 1000 bytes.
    lseek(fd, 0, SEEK_END);
    EXPECT_EQ(libkeb_scrub_file(fd), 0);
    close(fd);
    // Comparing the whole string checks the length as well: the file is overwritten, neither cut
    // nor extended.
    EXPECT_EQ(d.read("cache"), std::string(1000, '\0'));
    EXPECT_EQ(libkeb_scrub_file(-1), EINVAL);
    fd = open(d.file("cache").c_str(), O_RDONLY);
    // The descriptor is valid but not open for writing, so the error of the write comes back,
    // unlike the EINVAL for a negative one.
    EXPECT_EQ(libkeb_scrub_file(fd), EBADF);
    close(fd);
}

}  // namespace
