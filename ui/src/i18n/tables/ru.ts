import type { PartialTextTable } from './en';

export const ru: PartialTextTable = {
  header: {
    title: 'Dalvora',
    subtitle: 'Профессиональный инструмент конверсии MBOX',
    add_pst: 'Добавить MBOX',
    explorer: 'Обзор',
    convert: 'Конвертация',
    english: 'English',
    spanish: 'Español',
    french: 'Français',
    german: 'Deutsch',
    italian: 'Italiano',
    russian: 'Русский',
    dutch: 'Nederlands',
    menu: {
      about: 'О программе',
      privacy_policy: 'Политика конфиденциальности',
    },
  },
  import_screen: {
    previous: 'Назад',
    import: 'Импорт',
    explorer: 'Обзор',
    convert: 'Конвертация',
    next: 'Далее',
  },
  explorer_screen: {
    previous: 'Назад',
    import: 'Импорт',
    explorer: 'Обзор',
    convert: 'Конвертация',
    next: 'Далее',
  },
  conversion_screen: {},
  about: {},
  close_confirmation: {
    title: 'Закрыть Приложение?',
    message: 'Вы действительно хотите закрыть приложение?',
    close: 'Закрыть',
    cancel: 'Отмена',
  },
};
