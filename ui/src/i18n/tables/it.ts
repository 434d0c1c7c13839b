import type { PartialTextTable } from './en';

export const it: PartialTextTable = {
  header: {
    title: 'Dalvora',
    subtitle: 'Strumento professionale di conversione MBOX',
    add_pst: 'Aggiungi MBOX',
    explorer: 'Esplora',
    convert: 'Converti',
    english: 'English',
    spanish: 'Español',
    french: 'Français',
    german: 'Deutsch',
    italian: 'Italiano',
    russian: 'Русский',
    dutch: 'Nederlands',
    menu: {
      about: 'Informazioni',
      privacy_policy: 'Informativa sulla privacy',
    },
  },
  import_screen: {
    previous: 'Indietro',
    import: 'Importa',
    explorer: 'Esplora',
    convert: 'Converti',
    next: 'Avanti',
  },
  explorer_screen: {
    previous: 'Indietro',
    import: 'Importa',
    explorer: 'Esplora',
    convert: 'Converti',
    next: 'Avanti',
  },
  conversion_screen: {},
  about: {},
  close_confirmation: {
    title: "Conferma Chiusura dell'Applicazione",
    message: "Vuoi davvero chiudere l'applicazione?",
    close: 'Chiudi',
    cancel: 'Annulla',
  },
};
