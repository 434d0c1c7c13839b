import type { PartialTextTable } from './en';

export const de: PartialTextTable = {
  header: {
    title: 'Dalvora',
    subtitle: 'Professionelles MBOX-Umwandlungs-Tool',
    add_pst: 'MBOX hinzufügen',
    explorer: 'Explorer',
    convert: 'Konvertieren',
    english: 'Englisch',
    spanish: 'Español',
    french: 'Français',
    german: 'Deutsch',
    italian: 'Italiano',
    russian: 'Русский',
    dutch: 'Nederlands',
    menu: {
      about: 'Über',
      privacy_policy: 'Datenschutzerklärung',
    },
  },
  import_screen: {
    previous: 'Zurück',
    import: 'Importieren',
    explorer: 'Explorer',
    convert: 'Konvertieren',
    next: 'Weiter',
  },
  explorer_screen: {
    previous: 'Zurück',
    import: 'Importieren',
    explorer: 'Explorer',
    convert: 'Konvertieren',
    next: 'Weiter',
  },
  conversion_screen: {},
  about: {},
  close_confirmation: {
    title: 'Anwendung schließen bestätigen',
    message: 'Möchten Sie die Anwendung wirklich schließen?',
    close: 'Schließen',
    cancel: 'Abbrechen',
  },
};
