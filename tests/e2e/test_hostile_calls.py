"""Hostile calls from the page through the real bridge: every one is rejected with its text, none
ends or stalls the host, and the host still answers afterwards. The misbehaving handlers come from
a test build of the host (tessaline_probe, beside the real one)."""
import os
import unittest

from harness import HOST, HostTestCase
from webdriver import Session

PROBE = os.path.join(os.path.dirname(HOST), "tessaline_probe")


def wrong(key, command, found, expected):
    return f"invalid args `{key}` for command `{command}`: invalid type: {found}, expected {expected}"


# (command, args, the rejection's text)
HOSTILE = [
    # every argument of the framework's own commands, mistyped
    ("plugin:dialog|open", {"directory": "yes"}, wrong("directory", "open", 'string "yes"', "a boolean")),
    ("plugin:dialog|open", {"multiple": 1}, wrong("multiple", "open", "integer `1`", "a boolean")),
    ("plugin:dialog|open", {"title": ["t"]}, wrong("title", "open", "sequence", "a string")),
    ("plugin:dialog|open", {"defaultPath": 7}, wrong("defaultPath", "open", "integer `7`", "a string")),
    ("plugin:dialog|open", {"filters": "ics"}, wrong("filters", "open", 'string "ics"', "a sequence")),
    ("plugin:dialog|open", {"filters": [3]}, wrong("filters", "open", "integer `3`", "a map")),
    ("plugin:dialog|open", {"filters": [{"name": 3, "extensions": ["ics"]}]},
     wrong("name", "open", "integer `3`", "a string")),
    ("plugin:dialog|open", {"filters": [{"name": "Calendars", "extensions": "ics"}]},
     wrong("extensions", "open", 'string "ics"', "a sequence")),
    ("plugin:fs|exists", {"path": 5}, wrong("path", "exists", "integer `5`", "a string")),
    ("plugin:fs|mkdir", {"path": None}, wrong("path", "mkdir", "null", "a string")),
    ("plugin:fs|stat", {}, "invalid args `path` for command `stat`: command stat missing required key path"),
    ("plugin:path|resolve_directory", {"directory": {"a": 1}}, wrong("directory", "resolve_directory", "map", "a string")),
    ("plugin:path|resolve_directory", {"directory": "Nowhere"}, "unknown directory Nowhere"),
    ("plugin:window|set_size", {"width": "800", "height": 600}, wrong("width", "set_size", 'string "800"', "a number")),
    ("plugin:window|set_min_size", {"width": 800}, "invalid args `height` for command `set_min_size`: command "
     "set_min_size missing required key height"),
    ("plugin:window|set_resizable", {"value": "no"}, wrong("value", "set_resizable", 'string "no"', "a boolean")),
    ("plugin:window|is_maximized", {"label": 1}, wrong("label", "is_maximized", "integer `1`", "a string")),
    ("plugin:window|minimize", {"label": "nowhere"}, "window not found"),
    ("plugin:event|listen", {"event": 9}, wrong("event", "listen", "integer `9`", "a string")),
    ("plugin:opener|open_url", {"url": True}, "Not allowed to open url "),  # the permission check reads it first
    # a NUL in a text would end the path handed on ("/a\0b" would name "/a")
    ("pst_explore", {"pstFilePath": "/a\u0000b"}, "invalid args `pstFilePath` for command `pst_explore`: invalid value: "
     "a string holding a NUL byte, expected a string without NUL bytes"),
    ("plugin:event|listen", {"event": "x\u0000"}, "invalid args `event` for command `listen`: invalid value: "
     "a string holding a NUL byte, expected a string without NUL bytes"),
    # unknown framework commands and groups
    ("plugin:window|explode", {}, "Command plugin:window|explode not allowed by ACL"),
    ("plugin:nothing|at_all", {}, "Command plugin:nothing|at_all not allowed by ACL"),
    ("plugin:|", {}, "Command plugin:| not found"),
    # handlers that throw or let their call go, in each of the dispatcher's modes
    ("probe_throw_main", {}, "Command probe_throw_main failed: probe fault"),
    ("probe_throw_ordered", {}, "Command probe_throw_ordered failed: probe fault"),
    ("probe_throw_async", {}, "Command probe_throw_async failed: probe fault"),
    ("probe_drop", {}, "the host dropped this call without an answer"),
]


class HostileCalls(HostTestCase):
    def test_each_hostile_call_is_rejected_and_the_host_answers_on(self):
        if not os.path.exists(PROBE):
            self.fail("the test build of the host is missing: " + PROBE)
        session = Session(PROBE, env=self.env)
        try:
            for command, args, text in HOSTILE:
                self.assertEqual(session.invoke(command, args, timeout=30), {"err": text}, (command, args))
            # a mistyped flag on a path the page may reach: refused before anything is made
            folder = os.path.join(self.home, "made")
            self.assertEqual(session.invoke("plugin:fs|mkdir", {"path": folder, "recursive": "yes"}),
                             {"err": wrong("recursive", "mkdir", 'string "yes"', "a boolean")})
            self.assertFalse(os.path.exists(folder))
            # the page's own bridge, its message altered on the way out (the key stays right)
            for change in ({"bytes": "yes"}, {"bytes": 1}, {"cmd": ["greet"]}):
                self.assertEqual(invoke_altered(session, "greet", {"name": "x"}, change), {"err": "malformed call"}, change)
            # a job escaping on the command thread does not end it: the next ordered call runs
            self.assertEqual(session.invoke("probe_throw_job"), {"ok": None})
            self.assertEqual(session.invoke("probe_ordered_alive"), {"ok": "alive"})
            # messages straight to the handler, past the page's bridge: malformed, or without its key
            own_page_only = "calls are accepted only from the application's own page"
            for raw, text in (('"not json', "malformed call"), ("[]", "malformed call"),
                              ('{"cmd": "greet", "args": {"name": "x"}}', own_page_only),
                              ('{"cmd": "greet", "args": {"name": "x"}, "key": "guess"}', own_page_only)):
                self.assertEqual(post_raw(session, raw), {"err": text}, raw)
            self.assertTrue(session.invoke("greet", {"name": "Ada"})["ok"].startswith("Hello, Ada! "))
        finally:
            session.close()


def invoke_altered(session, command, args, change):
    """An invoke whose message gets `change` merged in as the bridge serialises it."""
    script = """
        const [cmd, args, change, done] = arguments;
        const stringify = JSON.stringify;
        JSON.stringify = (value, ...rest) => {
            JSON.stringify = stringify;
            return stringify(Object.assign({}, value, change), ...rest);
        };
        window.__TESSALINE_INTERNALS__.invoke(cmd, args).then(v => done({ok: v}), e => done({err: String(e)}));
    """
    return session.execute(script, command, args, change)


def post_raw(session, text):
    script = """
        const [text, done] = arguments;
        window.webkit.messageHandlers.ipc.postMessage(text)
          .then(v => done({ok: v}), e => done({err: String(e)}))
          .then(() => {}, () => {});
    """
    reply = session.execute(script, text)
    if "ok" in reply and isinstance(reply["ok"], str) and reply["ok"][:1] == "0":
        return {"err": reply["ok"][1:]}
    return reply


if __name__ == "__main__":
    unittest.main()
