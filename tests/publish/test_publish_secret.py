#!/usr/bin/python3
"""Keys that stay secret: encrypted private keys with the passphrase from
the environment or a terminal, and signatures made by an external command
(openssl standing in for a hardware module or a key service). Whatever
goes wrong, the tree is left as it was; what goes right, the launcher's own
code accepts."""

import functools
import http.server
import os
import pty
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from fixture import TOOL, ClientFixture, run

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
# The build's korvanth-cli and the private half of the key it carries
# ("none" when the build carries another key).
CLI = os.environ.get("KORVANTH_CLI")
WINE_RUN = os.environ.get("KORVANTH_WINE_RUN")
LAUNCHER_KEY = os.environ.get("KORVANTH_TEST_SIGNING_KEY", "none")
PASS = "correct horse"
UP_TO_DATE = 2  # korvanth-cli's exit code for LauncherState UpToDate


def tool(*args, env=None):
    """The tool as a script runs it: stdin is no terminal."""
    return subprocess.run([sys.executable, TOOL] + list(args), capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, env=dict(os.environ, **(env or {})))


def in_terminal(args, answers):
    """The tool run on a terminal of its own, typing each answer when a
    prompt asks: (exit status, everything the terminal showed)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(sys.executable, [sys.executable, TOOL] + list(args))
    shown, pending, answered = b"", list(answers), 0
    while True:
        if not select.select([fd], [], [], 60)[0]:  # waits for an answer never given
            os.kill(pid, signal.SIGKILL)
        try:
            data = os.read(fd, 4096)
        except OSError:  # the terminal closes when the tool ends
            break
        if not data:
            break
        shown += data
        # A prompt since the last answer: the line end after an answer is
        # no new prompt.
        if pending and shown[answered:].rstrip().endswith(b":"):
            os.write(fd, pending.pop(0).encode() + b"\n")
            answered = len(shown)
    os.close(fd)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), shown.decode(errors="replace")


def openssl_plain(encrypted, out):
    """What a key service holds: the key in clear, for openssl to sign with."""
    subprocess.run(["openssl", "pkey", "-in", encrypted, "-passin", "pass:" + PASS, "-out", out],
                   check=True)


class SecretFixture(ClientFixture):
    """An encrypted release key k.pem and the same key in clear for openssl."""

    def setUp(self):
        super().setUp()
        os.remove(self.key)
        os.remove(self.pub)
        r = tool("keygen", "--encrypt", "--passphrase-env", "KP", self.key, env={"KP": PASS})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.plain = os.path.join(self.dir, "plain.pem")
        openssl_plain(self.key, self.plain)
        self.other = os.path.join(self.dir, "other.pem")
        self.assertEqual(tool("keygen", self.other).returncode, 0)

    def release(self, version, *extra, key=None, env=None):
        return tool("build", "--client", self.client, "--rules", self.rules, "--key",
                    key or self.key, "--version", version, "--out", self.mirror,
                    "--generated", "2026-01-%02dT00:00:00Z" % int(version), *extra, env=env)

    def assert_untouched(self, r, text, before, version):
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn(text, r.stderr)
        self.assertEqual(self.manifest(), before)
        self.assertFalse(os.path.exists(os.path.join(self.mirror, "releases", version)))
        self.assertEqual([n for n in os.listdir(self.mirror) if n.startswith(".")], [])


class EncryptedKeys(SecretFixture):
    def test_the_passphrase_comes_from_a_named_variable_only(self):
        self.assertEqual(self.release("1", "--passphrase-env", "KP", env={"KP": PASS})
                         .returncode, 0)
        before = self.manifest()
        with open(self.key) as f:
            self.assertEqual(f.readline().strip(), "-----BEGIN ENCRYPTED PRIVATE KEY-----")
        cases = [
            # why, extra options, environment, accepted, text
            ("no passphrase source", (), {"KP": PASS}, False,
             "k.pem is encrypted: give --passphrase-env NAME or run in a terminal"),
            ("wrong passphrase", ("--passphrase-env", "KP"), {"KP": "wrong"}, False,
             "k.pem: wrong passphrase"),
            ("variable not set", ("--passphrase-env", "NOT_SET_ANYWHERE"), {}, False,
             "--passphrase-env NOT_SET_ANYWHERE: no such environment variable is set"),
            ("variable empty", ("--passphrase-env", "KP"), {"KP": ""}, False, "is empty"),
            ("right passphrase", ("--passphrase-env", "KP"), {"KP": PASS}, True, None),
        ]
        for i, (why, extra, env, accepted, text) in enumerate(cases, start=2):
            with self.subTest(why):
                r = self.release(str(i), *extra, env=env)
                if accepted:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(self.verify().returncode, 0)
                else:
                    self.assert_untouched(r, text, before, str(i))

    def test_a_key_in_clear_works_as_before_and_says_so(self):
        r = self.release("1", "--passphrase-env", "KP", key=self.plain, env={"KP": PASS})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("plain.pem is not encrypted", r.stderr)
        self.assertEqual(self.release("2", key=self.plain).returncode, 0)
        self.assertEqual(self.verify().returncode, 0)

    def test_a_terminal_asks_for_the_passphrase(self):
        key = os.path.join(self.dir, "typed.pem")
        code, shown = in_terminal(["keygen", "--encrypt", key], [PASS, "other"])
        self.assertEqual(code, 1, shown)
        self.assertIn("the two passphrases differ", shown)
        self.assertFalse(os.path.exists(key))
        code, shown = in_terminal(["keygen", "--encrypt", key], [PASS, PASS])
        self.assertEqual(code, 0, shown)
        self.assertNotIn(PASS, shown)  # typed unseen
        code, shown = in_terminal(["build", "--client", self.client, "--rules", self.rules,
                                   "--key", key, "--version", "1", "--out", self.mirror], [PASS])
        self.assertEqual(code, 0, shown)
        self.assertIn("Passphrase for %s" % key, shown)
        r = run("verify", "--pubkey", os.path.join(self.dir, "typed.pub.pem"), self.mirror)
        self.assertEqual(r.returncode, 0, r.stderr)


class SignCommand(SecretFixture):
    def signer_script(self):
        """A signer printing r||s, raw or in Base64 with line breaks: the
        forms openssl does not print."""
        path = os.path.join(self.dir, "raw-signer.py")
        with open(path, "w") as f:
            f.write("import base64, sys\n"
                    "from cryptography.hazmat.primitives import hashes, serialization\n"
                    "from cryptography.hazmat.primitives.asymmetric import ec, utils\n"
                    "key = serialization.load_pem_private_key(open(sys.argv[1], 'rb').read(), "
                    "None)\n"
                    "r, s = utils.decode_dss_signature(key.sign(sys.stdin.buffer.read(), "
                    "ec.ECDSA(hashes.SHA256())))\n"
                    "raw = r.to_bytes(32, 'big') + s.to_bytes(32, 'big')\n"
                    "sys.stdout.buffer.write(raw if sys.argv[2] == 'raw' else "
                    "base64.encodebytes(raw))\n")
        return "%s %s %s" % (sys.executable, path, self.plain)

    def test_what_the_command_prints_is_checked_before_anything_is_written(self):
        self.assertEqual(self.release("1", "--passphrase-env", "KP", env={"KP": PASS})
                         .returncode, 0)
        before = self.manifest()
        openssl = "openssl dgst -sha256 -sign %s" % self.plain
        raw = self.signer_script()
        cases = [
            # why, command, other options, accepted, text
            ("openssl's DER", openssl, (), True, None),
            ("DER in Base64, through a shell", openssl + " | base64", ("--sign-shell",), True,
             None),
            ("r||s", raw + " raw", (), True, None),
            ("r||s in Base64 lines", raw + " b64", (), True, None),
            ("another key", "openssl dgst -sha256 -sign " + self.other, (), False,
             "is no signature of these bytes by the key " + self.pub),
            ("the digest of other bytes", "sh -c 'echo x | %s'" % openssl, (), False,
             "is no signature"),
            ("not a signature", "echo hello", (), False, "is no signature"),
            ("nothing printed", "true", (), False, "printed no signature"),
            ("fails", "sh -c 'echo no card >&2; exit 3'", (), False,
             "failed (exit status 3); nothing was written"),
            ("no such program", "korvanth-no-such-signer", (), False, "no such program"),
            ("a pipe without --sign-shell", openssl + " | base64", (), False, "failed"),
            ("hangs", "sleep 60 | cat", ("--sign-shell", "--sign-timeout", "1"), False,
             "gave no signature within 1 seconds"),
        ]
        for i, (why, command, extra, accepted, text) in enumerate(cases, start=2):
            with self.subTest(why):
                started = time.monotonic()
                r = self.release(str(i), "--sign-command", command, *extra, key=self.pub)
                # A hung shell's children go too; nothing holds the build.
                self.assertLess(time.monotonic() - started, 30)
                if accepted:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(self.verify().returncode, 0)
                    before = self.manifest()
                else:
                    self.assert_untouched(r, text, before, str(i))

    def test_option_mistakes_are_named(self):
        cases = [
            ("--key", self.key, "an encrypted private key; give its public half"),
            ("--key", "A", "no such file, nor the id of a release key"),
            ("--passphrase-env", "KP", "the sign command reads no key file"),
            ("--sign-command", "'unclosed", "No closing quotation"),
        ]
        for option, value, text in cases:
            with self.subTest(option=option, value=value):
                args = {"--key": self.pub, "--sign-command": "openssl dgst -sha256 -sign x"}
                args[option] = value
                r = self.release("1", "--sign-command", args["--sign-command"],
                                 *(("--passphrase-env", "KP") if option == "--passphrase-env"
                                   else ()), key=args["--key"], env={"KP": PASS})
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(text, r.stderr)
                self.assertFalse(os.path.exists(self.mirror))


class RootThroughCommands(SecretFixture):
    def test_a_key_list_signed_by_an_encrypted_root_through_openssl(self):
        root = os.path.join(self.dir, "root.pem")
        root_pub = os.path.join(self.dir, "root.pub.pem")
        r = tool("keys", "init", "--encrypt", "--passphrase-env", "KP", root, env={"KP": PASS})
        self.assertEqual(r.returncode, 0, r.stderr)
        # openssl reads the encrypted root itself: the tool never sees it.
        by_root = ("--root", root_pub, "--sign-command",
                   "openssl dgst -sha256 -sign %s -passin env:KP" % root)
        env = {"KP": PASS}
        r = tool("keys", "add", *by_root, "--out", self.mirror, "--id", "A", self.pub, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        other_pub = os.path.join(self.dir, "other.pub.pem")
        r = tool("keys", "add", "--root", root, "--passphrase-env", "KP", "--out", self.mirror,
                 "--id", "B", other_pub, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run("keys", "show", "--root", root_pub, self.mirror)
        self.assertIn("keys.sig: signed by", r.stdout)
        # A release key at the command's end is found by its id in the list.
        r = self.release("1", "--sign-command", "openssl dgst -sha256 -sign " + self.plain,
                         key="A")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("manifest.sig: signed by release key A",
                      run("keys", "show", "--root", root_pub, self.mirror).stdout)
        with open(os.path.join(self.mirror, "keys.json"), "rb") as f:
            before = f.read()
        cases = [
            # why, options naming the root, text of the refusal
            ("the release key signs for the root",
             ("--root", root_pub, "--sign-command", "openssl dgst -sha256 -sign " + self.plain),
             "is no signature of these bytes by the key " + root_pub),
            ("the root's passphrase is wrong", ("--root", root, "--passphrase-env", "WRONG"),
             "root.pem: wrong passphrase"),
        ]
        for why, options, text in cases:
            with self.subTest(why):
                r = tool("keys", "revoke", *options, "--out", self.mirror, "B",
                         env={"WRONG": "nope"})
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(text, r.stderr)
                with open(os.path.join(self.mirror, "keys.json"), "rb") as f:
                    self.assertEqual(f.read(), before)
        r = tool("keys", "revoke", *by_root, "--out", self.mirror, "B", env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run("keys", "show", "--root", root_pub, self.mirror)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("revoked B", r.stdout)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@unittest.skipUnless(CLI and WINE_RUN and LAUNCHER_KEY != "none",
                     "needs the build's korvanth-cli, wine-run and the key it carries")
class LauncherAccepts(unittest.TestCase):
    """The launcher's own update pass takes a release signed either way,
    and refuses one signed by a key it does not carry."""

    def test_releases_signed_either_way_install(self):
        with tempfile.TemporaryDirectory() as tmp:
            client = os.path.join(tmp, "client")
            os.makedirs(os.path.join(client, "data"))
            with open(os.path.join(client, "data", "world.pak"), "wb") as f:
                f.write(os.urandom(300000))
            rules = os.path.join(tmp, "rules")
            with open(rules, "w") as f:
                f.write("** base\n")
            encrypted = os.path.join(tmp, "launcher-key.pem")
            subprocess.run(["openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in",
                            LAUNCHER_KEY, "-passout", "pass:" + PASS, "-out", encrypted],
                           check=True)
            public = LAUNCHER_KEY[:-4] + ".pub.pem"
            stranger = os.path.join(tmp, "stranger.pem")
            self.assertEqual(tool("keygen", stranger).returncode, 0)
            cases = [
                # why, signing options, installed, what the pass says
                ("encrypted key", ("--key", encrypted, "--passphrase-env", "KP"), True,
                 "All the files have been updated."),
                ("openssl as the sign command",
                 ("--key", public, "--sign-command", "openssl dgst -sha256 -sign " + LAUNCHER_KEY),
                 True, "All the files have been updated."),
                # The check is the launcher's: its signature refusal.
                ("a key the launcher does not carry", ("--key", stranger), False,
                 "Invalid version"),
            ]
            for i, (why, signing, installed, said) in enumerate(cases):
                with self.subTest(why):
                    mirror = os.path.join(tmp, "mirror%d" % i)
                    r = tool("build", "--client", client, "--rules", rules, "--version", "1",
                             "--out", mirror, *signing, env={"KP": PASS})
                    self.assertEqual(r.returncode, 0, r.stderr)
                    if installed:
                        self.assertEqual(tool("verify", "--pubkey", public, mirror).returncode, 0)
                    player = os.path.join(tmp, "player%d" % i)
                    os.makedirs(player)
                    code, out = self.update(mirror, player)
                    self.assertEqual(code == UP_TO_DATE, installed, out)
                    self.assertIn(said, out)
                    self.assertEqual(os.path.exists(os.path.join(player, "data", "world.pak")),
                                     installed, out)

    def update(self, mirror, player):
        server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(QuietHandler, directory=mirror))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            url = "http://127.0.0.1:%d/" % server.server_address[1]
            r = subprocess.run([WINE_RUN, CLI, "--update", "--mirror-pair", url, url,
                                "Z:" + player.replace("/", "\\")], stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=300)
        finally:
            server.shutdown()
            server.server_close()
        return r.returncode, r.stdout + r.stderr


if __name__ == "__main__":
    unittest.main()
