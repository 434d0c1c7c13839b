import { Fragment } from 'react';
import { useLanguage } from '../state/LanguageProvider';
import { ChevronRightIcon } from './Icons';

export type StepNumber = 1 | 2 | 3;

interface StepBarProps {
  current: StepNumber;
  /** The text section of the screen: `import_screen` or `explorer_screen`. */
  section: 'import_screen' | 'explorer_screen';
  onPrevious?: () => void;
  onNext?: () => void;
  previousDisabled?: boolean;
  nextDisabled?: boolean;
}

const STEPS: Array<{ number: StepNumber; key: 'import' | 'explorer' | 'convert' }> = [
  { number: 1, key: 'import' },
  { number: 2, key: 'explorer' },
  { number: 3, key: 'convert' },
];

const navButton = 'btn-secondary min-w-[88px] disabled:cursor-not-allowed disabled:opacity-50';

/** The bar at the foot of every screen: Previous, the three steps, Next. */
export function StepBar({ current, section, onPrevious, onNext, previousDisabled, nextDisabled }: StepBarProps) {
  const { t } = useLanguage();
  return (
    <nav
      aria-label="Steps"
      className="flex shrink-0 items-center justify-between border-t border-gray-200 bg-white px-4 py-2 dark:border-gray-700 dark:bg-gray-800"
    >
      <button type="button" className={navButton} onClick={onPrevious} disabled={previousDisabled}>
        {t(`${section}.previous`)}
      </button>
      <ol className="flex items-center gap-2">
        {STEPS.map((step, i) => {
          const isCurrent = step.number === current;
          return (
            <Fragment key={step.key}>
              {i > 0 && (
                <li aria-hidden="true" className="text-gray-400">
                  <ChevronRightIcon className="h-4 w-4" />
                </li>
              )}
              <li
                aria-current={isCurrent ? 'step' : undefined}
                className={`flex items-center gap-2 rounded-full px-2 py-1 text-xs font-medium ${
                  isCurrent ? 'bg-green-100 text-green-800 dark:bg-green-900/20 dark:text-green-300' : 'text-gray-600 dark:text-gray-400'
                }`}
              >
                <span
                  className={`flex h-5 w-5 items-center justify-center rounded-full text-[11px] ${
                    isCurrent ? 'bg-blue-600 text-white' : 'bg-gray-200 text-gray-600 dark:bg-gray-700 dark:text-gray-300'
                  }`}
                >
                  {step.number}
                </span>
                {t(`${section}.${step.key}`)}
              </li>
            </Fragment>
          );
        })}
      </ol>
      <button type="button" className={navButton} onClick={onNext} disabled={nextDisabled}>
        {t(`${section}.next`)}
      </button>
    </nav>
  );
}
