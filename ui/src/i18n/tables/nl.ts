import type { PartialTextTable } from './en';

export const nl: PartialTextTable = {
  header: {
    title: 'Dalvora',
    subtitle: 'Professionele MBOX-conversietool',
    add_pst: 'MBOX toevoegen',
    explorer: 'Verkenner',
    convert: 'Converteren',
    english: 'English',
    spanish: 'Español',
    french: 'Français',
    german: 'Deutsch',
    italian: 'Italiano',
    russian: 'Русский',
    dutch: 'Nederlands',
    menu: {
      about: 'Over',
      privacy_policy: 'Privacybeleid',
    },
  },
  import_screen: {
    previous: 'Vorige',
    import: 'Importeren',
    explorer: 'Verkenner',
    convert: 'Converteren',
    next: 'Volgende',
  },
  explorer_screen: {
    previous: 'Vorige',
    import: 'Importeren',
    explorer: 'Verkenner',
    convert: 'Converteren',
    next: 'Volgende',
  },
  conversion_screen: {},
  about: {},
  close_confirmation: {
    title: 'Toepassing Sluiten?',
    message: 'Wilt u de toepassing echt sluiten?',
    close: 'Sluiten',
    cancel: 'Annuleren',
  },
};
