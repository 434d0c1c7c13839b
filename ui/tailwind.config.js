/** @type {import('tailwindcss').Config} */

// The page's colour table: every shade the screens name, nothing else.
const grey = {
  50: '#f9fafb', 100: '#f3f4f6', 200: '#e5e7eb', 300: '#d1d5db', 400: '#9ca3af', 500: '#6b7280',
  600: '#4b5563', 700: '#374151', 800: '#1f2937', 900: '#111827', 950: '#030712',
};
const blue = {
  50: '#eff6ff', 100: '#dbeafe', 200: '#bfdbfe', 300: '#93c5fd', 400: '#60a5fa', 500: '#3b82f6',
  600: '#2563eb', 700: '#1d4ed8', 800: '#1e40af', 900: '#1e3a8a',
};

export default {
  content: ['./index.html', './src/**/*.{ts,tsx}'],
  darkMode: 'class',
  theme: {
    screens: { sm: '640px', md: '768px', lg: '1024px' },
    colors: {
      transparent: 'transparent',
      current: 'currentColor',
      inherit: 'inherit',
      white: '#ffffff',
      black: '#000000',
      gray: grey,
      grey,
      blue,
      primary: blue,
      green: {
        50: '#f0fdf4', 100: '#dcfce7', 200: '#bbf7d0', 300: '#86efac', 400: '#4ade80', 500: '#22c55e',
        600: '#16a34a', 700: '#15803d', 800: '#166534', 900: '#14532d',
      },
      emerald: {
        50: '#ecfdf5', 200: '#a7f3d0', 300: '#6ee7b7', 400: '#34d399', 500: '#10b981', 600: '#059669',
        700: '#047857', 800: '#065f46', 900: '#064e3b',
      },
      red: {
        50: '#fef2f2', 100: '#fee2e2', 200: '#fecaca', 300: '#fca5a5', 400: '#f87171', 500: '#ef4444',
        600: '#dc2626', 700: '#b91c1c', 800: '#991b1b', 900: '#7f1d1d',
      },
      orange: {
        50: '#fff7ed', 100: '#ffedd5', 200: '#fed7aa', 300: '#fdba74', 400: '#fb923c', 500: '#f97316',
        600: '#ea580c', 700: '#c2410c', 800: '#9a3412', 900: '#7c2d12',
      },
      amber: { 300: '#fcd34d', 500: '#f59e0b', 600: '#d97706', 700: '#b45309' },
      yellow: {
        50: '#fefce8', 100: '#fef9c3', 200: '#fef08a', 300: '#fde047', 400: '#facc15', 500: '#eab308',
        600: '#ca8a04', 700: '#a16207', 800: '#854d0e', 900: '#713f12',
      },
      purple: {
        50: '#faf5ff', 100: '#f3e8ff', 200: '#e9d5ff', 300: '#d8b4fe', 400: '#c084fc', 500: '#a855f7',
        600: '#9333ea', 800: '#6b21a8', 900: '#581c87',
      },
      indigo: { 500: '#6366f1', 700: '#4338ca', 800: '#3730a3' },
    },
    extend: {
      fontFamily: {
        sans: ['Poppins', 'system-ui', '-apple-system', 'BlinkMacSystemFont', '"Segoe UI"', 'Roboto', 'sans-serif'],
      },
    },
  },
  plugins: [],
};
