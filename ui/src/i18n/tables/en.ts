// The English table is the schema of every other table.
export const en = {
  header: {
    title: 'Tessaline',
    subtitle: 'Professional ICS Conversion Tool',
    add_pst: 'Add ICS',
    explorer: 'Explorer',
    convert: 'Convert',
    english: 'English',
    spanish: 'Español',
    french: 'Français',
    german: 'Deutsch',
    italian: 'Italiano',
    russian: 'Русский',
    dutch: 'Nederlands',
    menu: {
      about: 'About',
      privacy_policy: 'Privacy Policy',
    },
  },
  import_screen: {
    previous: 'Previous',
    import: 'Import',
    explorer: 'Explorer',
    convert: 'Convert',
    next: 'Next',
  },
  explorer_screen: {
    previous: 'Previous',
    import: 'Import',
    explorer: 'Explorer',
    convert: 'Convert',
    next: 'Next',
  },
  conversion_screen: {},
  about: {},
  close_confirmation: {
    title: 'Close Application?',
    message: 'Do you really want to close the application?',
    close: 'Close',
    cancel: 'Cancel',
  },
};

type Widen<T> = { [K in keyof T]: T[K] extends string ? string : Widen<T[K]> };
type DeepPartial<T> = { [K in keyof T]?: T[K] extends string ? string : DeepPartial<T[K]> };

/** The shape of a full table (the English one). */
export type TextTable = Widen<typeof en>;
/** Another language's table: any text it lacks shows in English. */
export type PartialTextTable = DeepPartial<TextTable>;
