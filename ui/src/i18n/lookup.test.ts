import { describe, expect, test } from 'vitest';
import { LANGUAGES, TABLES } from './languages';
import { fillPlaceholders, lookupText } from './lookup';
import { SHOWN_KEYS } from './shownKeys';
import { en, type PartialTextTable } from './tables/en';

const fixture: Record<string, PartialTextTable> = {
  en: {
    header: { subtitle: 'Professional ICS Conversion Tool', menu: { about: 'About' } },
    close_confirmation: { title: 'Close Application?' },
  },
  de: {
    header: { subtitle: '', menu: { about: 'Über' } },
    close_confirmation: { title: 'Anwendung schließen bestätigen' },
  },
};

describe('lookupText', () => {
  test.each([
    ['present key', 'de', 'close_confirmation.title', 'Anwendung schließen bestätigen'],
    ['nested key', 'de', 'header.menu.about', 'Über'],
    ['empty German text falls back to English', 'de', 'header.subtitle', 'Professional ICS Conversion Tool'],
    ['key missing in German only', 'de', 'header.nothing', 'header.nothing'],
    ['key missing everywhere shows the key', 'en', 'import_screen.no_such.key', 'import_screen.no_such.key'],
    ['code without a table shows English', 'pt', 'close_confirmation.title', 'Close Application?'],
    ['a key running past a text', 'en', 'header.subtitle.more', 'header.subtitle.more'],
    ['an inherited property name is no key', 'en', 'header.constructor', 'header.constructor'],
    ['an inherited code is no table', '__proto__', 'header.menu.about', 'About'],
  ])('%s', (_name, language, key, want) => {
    expect(lookupText(fixture, language, key)).toBe(want);
  });

  test('a section key gives the section record', () => {
    expect(lookupText(fixture, 'en', 'header.menu')).toEqual({ about: 'About' });
  });
});

describe('fillPlaceholders', () => {
  test.each([
    ['one placeholder', 'Found {count} ICS file(s)', { count: 3 }, 'Found 3 ICS file(s)'],
    ['only the first occurrence', '{count} of {count}', { count: 2 }, '2 of {count}'],
    ['two names', 'filtered {count} from {total}', { count: 1, total: 9 }, 'filtered 1 from 9'],
    ['a value is not a pattern', 'Signed in as {username}', { username: '$& $1' }, 'Signed in as $& $1'],
    ['no placeholder', 'Plain', { count: 1 }, 'Plain'],
  ])('%s', (_name, text, values, want) => {
    expect(fillPlaceholders(text, values)).toBe(want);
  });
});

describe('the seven tables', () => {
  test('every shown key has a text in every language', () => {
    const missing: string[] = [];
    for (const { code } of LANGUAGES) {
      for (const key of SHOWN_KEYS) {
        let node: unknown = TABLES[code];
        for (const part of key.split('.')) node = (node as Record<string, unknown> | undefined)?.[part];
        if (typeof node !== 'string' || node.trim() === '') missing.push(`${code}: ${key}`);
      }
    }
    expect(missing).toEqual([]);
  });

  test('every table holds every key of the English table, each a non-empty text', () => {
    const keysOf = (node: unknown, prefix = ''): string[] =>
      Object.entries(node as Record<string, unknown>).flatMap(([k, v]) =>
        typeof v === 'string' ? (v.trim() === '' ? [] : [prefix + k]) : keysOf(v, `${prefix}${k}.`),
      );
    const english = keysOf(en).sort();
    for (const { code } of LANGUAGES) expect([code, keysOf(TABLES[code]).sort()]).toEqual([code, english]);
  });

  test.each([
    ['en', 'about.title', 'About Tessaline'],
    ['de', 'about.title', 'Über Dalvora'],
    ['en', 'about.visit_website', 'Visit Website'],
    ['fr', 'about.feature3', 'Export to PST, EML, EMLX, MBOX, MSG, PDF, CSV, ICS, PNG and HTML'],
    ['en', 'import_screen.drop_zone_title', 'Drop ICS files here'],
    ['es', 'explorer_screen.messages_of_total', '{count} of {total} messages'],
    ['ru', 'conversion_screen.title', 'Convert PST Files'],
    ['nl', 'conversion_screen.button_resume_last_send', 'Resume Last Send'],
  ])('%s %s, a key no screen shows yet, has its text', (code, key, want) => {
    expect(lookupText(TABLES, code, key)).toBe(want);
  });

  test('the fixed rows stay as given', () => {
    const rows: Array<[string, string, string, string, string, string]> = [
      ['en', 'Professional ICS Conversion Tool', 'Close Application?', 'Do you really want to close the application?', 'Cancel', 'Close'],
      [
        'es',
        'Herramienta Profesional de Conversión MBOX',
        'Confirmar Cierre de Aplicación',
        '¿Realmente desea cerrar la aplicación?',
        'Cancelar',
        'Cerrar',
      ],
      [
        'fr',
        'Outil de Conversion MBOX Professionnel',
        "Confirmer la fermeture de l'application",
        "Voulez-vous vraiment fermer l'application ?",
        'Annuler',
        'Fermer',
      ],
      [
        'de',
        'Professionelles MBOX-Umwandlungs-Tool',
        'Anwendung schließen bestätigen',
        'Möchten Sie die Anwendung wirklich schließen?',
        'Abbrechen',
        'Schließen',
      ],
      [
        'it',
        'Strumento professionale di conversione MBOX',
        "Conferma Chiusura dell'Applicazione",
        "Vuoi davvero chiudere l'applicazione?",
        'Annulla',
        'Chiudi',
      ],
      [
        'ru',
        'Профессиональный инструмент конверсии MBOX',
        'Закрыть Приложение?',
        'Вы действительно хотите закрыть приложение?',
        'Отмена',
        'Закрыть',
      ],
      ['nl', 'Professionele MBOX-conversietool', 'Toepassing Sluiten?', 'Wilt u de toepassing echt sluiten?', 'Annuleren', 'Sluiten'],
    ];
    for (const [code, subtitle, title, message, cancel, close] of rows) {
      const look = (key: string) => lookupText(TABLES, code, key);
      expect([
        code,
        look('header.subtitle'),
        look('close_confirmation.title'),
        look('close_confirmation.message'),
        look('close_confirmation.cancel'),
        look('close_confirmation.close'),
      ]).toEqual([code, subtitle, title, message, cancel, close]);
    }
  });

  test('each table names each language in its own tongue, German says Englisch', () => {
    const names = ['English', 'Español', 'Français', 'Deutsch', 'Italiano', 'Русский', 'Nederlands'];
    for (const { code } of LANGUAGES) {
      const got = LANGUAGES.map((l) => lookupText(TABLES, code, l.nameKey));
      expect(got).toEqual(code === 'de' ? ['Englisch', ...names.slice(1)] : names);
    }
  });
});
