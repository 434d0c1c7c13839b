"""Driving the page through the harness: clicks, controlled inputs, and the way to the mail-export pane."""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))

from webdriver import mapped_windows, window_origin  # noqa: E402

SHOWN = "return !!document.querySelector('[data-testid=\"title-bar\"]')"


def by_id(test_id):
    return f'[data-testid="{test_id}"]'


def click(session, selector):
    # clicked after the script returns: a click that opens a picker must not hold the reply
    session.execute_sync(
        """
        const el = document.querySelector(arguments[0]);
        if (!el) throw new Error('nothing matches ' + arguments[0]);
        setTimeout(() => el.click(), 0);
        return null;
        """,
        selector,
    )


def click_button(session, text):
    session.execute_sync(
        """
        const el = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === arguments[0]);
        if (!el) throw new Error('no button ' + arguments[0]);
        setTimeout(() => el.click(), 0);
        return null;
        """,
        text,
    )


def type_into(session, selector, value):
    """Sets a controlled input as typing would: the native setter, then the input event React reads."""
    session.execute_sync(
        """
        const el = document.querySelector(arguments[0]);
        if (!el) throw new Error('nothing matches ' + arguments[0]);
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, arguments[1]);
        el.dispatchEvent(new Event('input', {bubbles: true}));
        return null;
        """,
        selector,
        value,
    )


def value_of(session, selector):
    return session.execute_sync(
        "const el = document.querySelector(arguments[0]); return el ? el.value : null;", selector
    )


def set_checked(session, selector, checked):
    session.execute_sync(
        """
        const el = document.querySelector(arguments[0]);
        if (!el) throw new Error('nothing matches ' + arguments[0]);
        if (el.checked !== arguments[1]) el.click();
        return null;
        """,
        selector,
        checked,
    )


def is_checked(session, selector):
    return session.execute_sync("const el = document.querySelector(arguments[0]); return el ? el.checked : null;",
                                selector)


def is_enabled(session, selector):
    return session.execute_sync("const el = document.querySelector(arguments[0]); return !!el && !el.disabled;",
                                selector)


def text_of(session, selector):
    return session.execute_sync(
        "const el = document.querySelector(arguments[0]); return el ? el.textContent : null;", selector
    )


def assert_in_view(test, session, selector, size=(1200, 700)):
    """The element lies whole inside the window at its working size, above the step bar, and is
    what a click at its middle reaches (nothing covers it)."""
    sized = session.wait_until(
        lambda: session.execute_sync("return [window.innerWidth, window.innerHeight]") == list(size), timeout=30)
    test.assertTrue(sized, session.execute_sync("return [window.innerWidth, window.innerHeight]"))
    box = session.execute_sync(
        """
        const el = document.querySelector(arguments[0]);
        if (!el) return null;
        const r = el.getBoundingClientRect();
        const bar = document.querySelector('nav[aria-label=Steps]');
        const limit = bar && !bar.contains(el) ? bar.getBoundingClientRect().top : window.innerHeight;
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return {top: r.top, bottom: r.bottom, left: r.left, right: r.right, limit,
                width: window.innerWidth, reached: !!hit && (hit === el || el.contains(hit))};
        """,
        selector,
    )
    test.assertIsNotNone(box, f"no {selector}")
    test.assertGreaterEqual(box["top"], 0, box)
    test.assertGreaterEqual(box["left"], 0, box)
    test.assertLessEqual(box["bottom"], box["limit"], box)
    test.assertLessEqual(box["right"], box["width"], box)
    test.assertTrue(box["reached"], box)
    return box


def pointer_click(test, session, home, selector):
    """Clicks the middle of the element with the pointer, as a user does: xdotool moves the X
    pointer over the main window of `home`'s host and presses its first button there."""
    main = session.wait_until(lambda: [w for w in mapped_windows(home) if w[2:] == (1200, 700)], timeout=60)
    test.assertTrue(main, "the main window is not shown at 1200 x 700")
    left, top = window_origin(main[0][0])
    # as a user scrolls the pane to it first
    session.execute_sync("document.querySelector(arguments[0])?.scrollIntoView({block: 'center'}); return null", selector)
    box = assert_in_view(test, session, selector)
    x = left + round((box["left"] + box["right"]) / 2)
    y = top + round((box["top"] + box["bottom"]) / 2)
    subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y)], check=True)
    subprocess.run(["xdotool", "click", "1"], check=True)


def choose_file(session, name):
    """Picks an imported file by name in the explorer's file selector, as a user's choice would."""
    session.execute_sync(
        """
        const select = document.querySelector('select[aria-label="File"]');
        if (!select) return null;
        const option = [...select.options].find(o => o.textContent === arguments[0]);
        const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;
        set.call(select, option.value);
        select.dispatchEvent(new Event('change', { bubbles: true }));
        return null;
        """,
        name,
    )


def wait_for(session, selector, timeout=30):
    """The element's text once it shows, or None."""
    found = session.wait_until(lambda: text_of(session, selector) is not None, timeout=timeout)
    return text_of(session, selector) if found else None


def capture_console(session):
    """From here on keeps what the page writes to its console, to check it for secrets."""
    session.execute_sync(
        """
        if (window.__consoleSeen) return null;
        window.__consoleSeen = [];
        const show = (v) => {
          if (v instanceof Error) return String(v) + ' ' + (v.stack || '');
          if (typeof v === 'string') return v;
          try { return JSON.stringify(v); } catch (e) { return String(v); }
        };
        for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
          const original = console[level].bind(console);
          console[level] = (...args) => {
            window.__consoleSeen.push(level + ': ' + args.map(show).join(' '));
            original(...args);
          };
        }
        return null;
        """
    )


def console_text(session):
    return "\n".join(session.execute_sync("return window.__consoleSeen || []"))


def open_convert_screen(test, session, paths):
    """From a fresh start: brings `paths` in as a drop would and goes on to the convert screen."""
    test.assertTrue(session.wait_until(lambda: session.execute_sync(SHOWN), timeout=60), "no page")
    zone = "return !!document.querySelector('[data-testid=\"empty-drop-zone\"]')"
    test.assertTrue(session.wait_until(lambda: session.execute_sync(zone), timeout=30), "no import screen")
    # The screen asks the host for drops once it has shown. The host answers listen calls in the
    # order they come, so when a listen of ours, sent after the screen's effects have run, has its
    # answer, the screen's listener is in place too, however slow the machine.
    registered = session.execute(
        """
        const done = arguments[arguments.length - 1];
        requestAnimationFrame(() => setTimeout(() => {
          window.__TESSALINE_INTERNALS__.listen('window:drop', () => {})
            .then((off) => { off(); done(true); }, (e) => done(String(e)));
        }, 0));
        """
    )
    test.assertIs(registered, True, registered)
    # the drop gesture itself is the window system's; its event is what the page receives
    session.execute_sync(
        "window.__TESSALINE_INTERNALS__.__emit('window:drop', arguments[0]); return null;",
        json.dumps({"paths": paths, "position": {"x": 10, "y": 10}}),
    )
    ready = "return document.body.innerText.split('\\n').filter(l => l.trim().startsWith('Ready')).length"
    test.assertTrue(session.wait_until(lambda: session.execute_sync(ready) == len(paths), timeout=60),
                    "files never ready")
    click_button(session, "Next")
    test.assertIsNotNone(wait_for(session, by_id("explorer-screen")), "no explorer screen")
    click_button(session, "Next")
    test.assertIsNotNone(wait_for(session, by_id("convert-screen")), "no convert screen")


def open_send_pane(test, session, paths):
    """From a fresh start: keeps the page's console, goes on to the convert screen with `paths` and
    opens its mail-export tab."""
    test.assertTrue(session.wait_until(lambda: session.execute_sync(SHOWN), timeout=60), "no page")
    capture_console(session)
    open_convert_screen(test, session, paths)
    click(session, by_id("tab-send"))
    test.assertIsNotNone(wait_for(session, by_id("export-send-pane")), "no mail-export pane")


def choose_service(test, session, service):
    click(session, by_id(f"service-{service}"))
    checked = f'[data-testid="service-{service}"] input'
    test.assertTrue(session.wait_until(lambda: is_checked(session, checked), timeout=10), f"{service} not chosen")
