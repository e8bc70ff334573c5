#!/usr/bin/env python3
"""scripts/run as a user meets it: a port it needs that is taken is named at once, before
anything is built, and the run fails; once running, the run ends with the status of the
process that ended.

Arguments: the repository, and the preset whose build holds the binaries (empty: the case
that runs them is skipped) with the stand-in's path."""
import os
import signal
import socket
import subprocess
import sys
import time
import unittest

ROOT = sys.argv[1]
PRESET = sys.argv[2] if len(sys.argv) > 2 else ""
STANDIN = sys.argv[3] if len(sys.argv) > 3 else ""
RUN = os.path.join(ROOT, "scripts", "run")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, seconds=30):
    until = time.monotonic() + seconds
    while time.monotonic() < until and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def env_with(**kv):
    env = {k: v for k, v in os.environ.items() if k not in ("STORE_URL", "USER_URL", "PORT", "PRESET")}
    env.update(kv)
    return env


class Run(unittest.TestCase):
    def test_a_needed_port_that_is_taken_is_named_before_the_build(self):
        with socket.socket() as held:
            held.bind(("127.0.0.1", 0))
            held.listen()
            taken = held.getsockname()[1]
            backends = {"STORE_URL": "http://127.0.0.1:1", "USER_URL": "http://127.0.0.1:1"}
            cases = [
                ("the gateway's port, before its own back ends", dict(backends, PORT=str(taken)),
                 f"port {taken} is taken"),
                # Whatever holds 3001 or 3005 on this machine, 3005 is named.
                ("the gateway's port is the stand-in's", {"PORT": "3005"}, "port 3005"),
            ]
            for what, env, said in cases:
                with self.subTest(what):
                    r = subprocess.run(["bash", RUN], env=env_with(**env), capture_output=True, text=True,
                                       timeout=120)
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(said, r.stderr)
                    self.assertEqual(r.stdout, "", "something ran before the refusal")

    @unittest.skipUnless(PRESET and STANDIN, "no preset build to run")
    def test_the_run_ends_with_the_status_of_the_gateway(self):
        store, user, port = free_port(), free_port(), free_port()
        standin = subprocess.Popen([STANDIN, "--store-port", str(store), "--user-port", str(user)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        run = None
        try:
            self.assertTrue(wait_listening(user, standin) and wait_listening(store, standin))
            env = env_with(STORE_URL=f"http://127.0.0.1:{store}", USER_URL=f"http://127.0.0.1:{user}",
                           PORT=str(port), PRESET=PRESET)
            run = subprocess.Popen(["bash", RUN], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   text=True, start_new_session=True)
            for line in run.stdout:
                if "Ctrl-C stops" in line:
                    break
            else:
                self.fail(f"no tour; the run ended with {run.wait()}")
            gateway = [p for p in self.children(run.pid) if self.comm(p).startswith("tarvex-rest")]
            self.assertEqual(len(gateway), 1)
            os.kill(gateway[0], signal.SIGKILL)
            self.assertEqual(run.wait(timeout=30), 128 + signal.SIGKILL)
        finally:
            if run:
                if run.poll() is None:
                    os.killpg(run.pid, signal.SIGKILL)
                    run.wait()
                run.stdout.close()
            standin.kill()
            standin.wait()

    @staticmethod
    def comm(pid):
        try:
            with open(f"/proc/{pid}/comm") as f:
                return f.read().strip()
        except OSError:
            return ""

    @staticmethod
    def children(parent):
        out = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            # The parent's pid is the second field after the command's closing parenthesis.
            if int(stat[stat.rindex(")") + 2:].split()[1]) == parent:
                out.append(int(name))
        return out


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
