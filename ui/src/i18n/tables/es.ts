import type { PartialTextTable } from './en';

export const es: PartialTextTable = {
  header: {
    title: 'Dalvora',
    subtitle: 'Herramienta Profesional de Conversión MBOX',
    add_pst: 'Añadir MBOX',
    explorer: 'Explorador',
    convert: 'Convertir',
    english: 'English',
    spanish: 'Español',
    french: 'Français',
    german: 'Deutsch',
    italian: 'Italiano',
    russian: 'Русский',
    dutch: 'Nederlands',
    menu: {
      about: 'Acerca de',
      privacy_policy: 'Política de privacidad',
    },
  },
  import_screen: {
    previous: 'Anterior',
    import: 'Importar',
    explorer: 'Explorador',
    convert: 'Convertir',
    next: 'Siguiente',
  },
  explorer_screen: {
    previous: 'Anterior',
    import: 'Importar',
    explorer: 'Explorador',
    convert: 'Convertir',
    next: 'Siguiente',
  },
  conversion_screen: {},
  about: {},
  close_confirmation: {
    title: 'Confirmar Cierre de Aplicación',
    message: '¿Realmente desea cerrar la aplicación?',
    close: 'Cerrar',
    cancel: 'Cancelar',
  },
};
