"""The sign-in settings in the real host: read from the user's configuration folder, absent means
not configured, and a broken file is refused without its content."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))

from harness import HOST, HostTestCase  # noqa: E402
from webdriver import Session  # noqa: E402

SHOWN = "return !!document.querySelector('[data-testid=\"title-bar\"]')"


class ProviderSettings(HostTestCase):
    def settings_file(self):
        folder = os.path.join(self.env["XDG_CONFIG_HOME"], "tessaline")
        os.makedirs(folder, exist_ok=True)
        return os.path.join(folder, "providers.json")

    def ask(self):
        session = Session(HOST, env=self.env)
        try:
            self.assertTrue(session.wait_until(lambda: session.execute_sync(SHOWN), timeout=60), "no page")
            return session.invoke("get_provider_settings")
        finally:
            session.close()

    def test_settings_come_from_the_configuration_folder(self):
        answer = self.ask()
        self.assertIn("ok", answer, answer)
        self.assertFalse(answer["ok"]["gmail"]["configured"])
        self.assertFalse(answer["ok"]["office365"]["configured"])

        with open(self.settings_file(), "w", encoding="utf-8") as f:
            json.dump({"callbackHost": "cb.example.org",
                       "gmail": {"clientId": "id-1", "clientSecret": "very-secret-value"}}, f)
        answer = self.ask()["ok"]
        self.assertTrue(answer["gmail"]["configured"])
        self.assertEqual(answer["gmail"]["redirectUri"], "https://cb.example.org/auth/app/callback.php")
        self.assertFalse(answer["office365"]["configured"])

        with open(self.settings_file(), "w", encoding="utf-8") as f:
            f.write('{"gmail": {"clientSecret": "very-secret-value"')
        answer = self.ask()
        self.assertIn("err", answer)
        self.assertIn("not a JSON object", answer["err"])
        self.assertNotIn("very-secret-value", answer["err"])


if __name__ == "__main__":
    unittest.main()
