import { SearchIcon } from './Icons';

/** The small search box of a list's toolbar, with its magnifier inside. */
export function SearchField({
  value,
  onChange,
  placeholder,
  type = 'text',
  grow = false,
}: {
  value: string;
  onChange: (value: string) => void;
  placeholder: string;
  type?: 'text' | 'search';
  /** Takes the toolbar's free room (up to a limit), so a longer placeholder in another language is not cut. */
  grow?: boolean;
}) {
  return (
    <div className={grow ? 'relative flex min-w-64 max-w-sm flex-1' : 'relative'}>
      <SearchIcon className="pointer-events-none absolute left-2 top-1/2 h-3.5 w-3.5 -translate-y-1/2 text-gray-400" />
      <input
        type={type}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        placeholder={placeholder}
        className={`${grow ? 'w-full' : 'w-64'} rounded-md border border-gray-300 bg-white py-1 pl-7 pr-2 text-xs text-gray-900 dark:border-gray-600 dark:bg-gray-700 dark:text-gray-100 dark:placeholder:text-gray-300`}
      />
    </div>
  );
}
