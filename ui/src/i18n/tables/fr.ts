import type { PartialTextTable } from './en';

export const fr: PartialTextTable = {
  header: {
    title: 'Dalvora',
    subtitle: 'Outil de Conversion MBOX Professionnel',
    add_pst: 'Ajouter des MBOX',
    explorer: 'Explorateur',
    convert: 'Convertir',
    english: 'English',
    spanish: 'Español',
    french: 'Français',
    german: 'Deutsch',
    italian: 'Italiano',
    russian: 'Русский',
    dutch: 'Nederlands',
    menu: {
      about: 'À propos',
      privacy_policy: 'Politique de confidentialité',
    },
  },
  import_screen: {
    previous: 'Précédent',
    import: 'Importer',
    explorer: 'Explorateur',
    convert: 'Convertir',
    next: 'Suivant',
  },
  explorer_screen: {
    previous: 'Précédent',
    import: 'Importer',
    explorer: 'Explorateur',
    convert: 'Convertir',
    next: 'Suivant',
  },
  conversion_screen: {},
  about: {},
  close_confirmation: {
    title: "Confirmer la fermeture de l'application",
    message: "Voulez-vous vraiment fermer l'application ?",
    close: 'Fermer',
    cancel: 'Annuler',
  },
};
