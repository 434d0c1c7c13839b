// The page's shared store: the state every screen reads and the reducer that
// is the only way to change it.
import { removeSetting } from './storage';

export type ScreenId = 'add_pst' | 'explorer' | 'convert';

export type FileStatus = 'validating' | 'ready' | 'error';

/** A folder record of an explore reply; the explorer reads its fields. */
export interface FolderRecord {
  Id?: string;
  Name?: string;
  [field: string]: unknown;
}

/** The reply of `pst_explore`: the file's folder tree. */
export interface ExploreReply {
  Folders?: FolderRecord[];
  Error?: string;
  error?: string;
  [field: string]: unknown;
}

/** A message record of the engine; the explorer reads its fields. */
export type MessageRecord = Record<string, unknown>;

export interface PstFileEntry {
  id: string;
  name: string;
  path: string;
  size: number | null;
  status: FileStatus;
  error: string | null;
  lastModified: number;
  folderTree: ExploreReply | null;
}

export interface ExportFilters {
  useDateFilter: boolean;
  dateRange: { start: string | null; end: string | null };
  /** The send pane's own dates; the file export's filter never narrows a send. */
  sendDateRange: { start: string | null; end: string | null };
  useFolderFilter: boolean;
  folderName: string;
  sender: string;
  subject: string;
  hasAttachments: boolean | null;
  minSize: number | null;
  maxSize: number | null;
}

export interface ExportOptions {
  includeAttachments: boolean;
  removeDuplicateMessages: boolean;
  migrateWithoutAttachments: boolean;
  splitResultantPst: boolean;
  splitByFolder: boolean;
  // The empty text, or the integer typed into the size field.
  maxPstSize: string | number;
  saveAttachmentsSeparately: boolean;
  createSinglePdfPerFolder: boolean;
  filenameTemplate: string;
}

export interface ExportSettings {
  format: string;
  outputPath: string;
  filters: ExportFilters;
  options: ExportOptions;
}

export interface AppState {
  currentScreen: string;
  pstFiles: PstFileEntry[];
  selectedFile: PstFileEntry | null;
  folderTree: ExploreReply | null;
  selectedFolder: FolderRecord | null;
  messages: MessageRecord[];
  selectedMessage: MessageRecord | null;
  isLoading: boolean;
  error: string | null;
  exportSettings: ExportSettings;
}

/** Local-storage keys of the explorer's selection, dropped with the selected file. */
export const EXPLORER_STORAGE_KEYS = ['explorer_expanded_folders', 'explorer_selected_folder_id', 'explorer_selected_file_path'] as const;

export function createInitialState(): AppState {
  return {
    currentScreen: 'add_pst',
    pstFiles: [],
    selectedFile: null,
    folderTree: null,
    selectedFolder: null,
    messages: [],
    selectedMessage: null,
    isLoading: false,
    error: null,
    exportSettings: {
      format: 'pst',
      outputPath: '',
      filters: {
        useDateFilter: false,
        dateRange: { start: null, end: null },
        sendDateRange: { start: null, end: null },
        useFolderFilter: false,
        folderName: '',
        sender: '',
        subject: '',
        hasAttachments: null,
        minSize: null,
        maxSize: null,
      },
      options: {
        includeAttachments: true,
        removeDuplicateMessages: false,
        migrateWithoutAttachments: false,
        splitResultantPst: false,
        splitByFolder: false,
        maxPstSize: '',
        saveAttachmentsSeparately: false,
        createSinglePdfPerFolder: false,
        filenameTemplate: '{subject}_{date}',
      },
    },
  };
}

export type AppAction =
  | { type: 'SET_SCREEN'; payload: string }
  | { type: 'SET_PST_FILES'; payload: PstFileEntry[] }
  | { type: 'ADD_PST_FILE'; payload: PstFileEntry }
  | { type: 'REMOVE_PST_FILE'; payload: string }
  | { type: 'SELECT_FILE'; payload: PstFileEntry | null }
  | { type: 'SET_FOLDER_TREE'; payload: ExploreReply | null }
  | { type: 'SELECT_FOLDER'; payload: FolderRecord | null }
  | { type: 'SET_MESSAGES'; payload: MessageRecord[] }
  | { type: 'SELECT_MESSAGE'; payload: MessageRecord | null }
  | { type: 'SET_LOADING'; payload: boolean }
  | { type: 'SET_ERROR'; payload: string | null }
  | { type: 'UPDATE_EXPORT_SETTINGS'; payload: Partial<ExportSettings> }
  | { type: 'RESET_STATE' };

function clearExplorerStorage(): void {
  try {
    for (const key of EXPLORER_STORAGE_KEYS) {
      if (!removeSetting(key)) throw new Error(`could not remove ${key}`);
    }
  } catch (error) {
    console.error('Error clearing explorer state from localStorage:', error);
  }
}

export function appReducer(state: AppState, action: AppAction): AppState {
  switch (action.type) {
    case 'SET_SCREEN':
      return { ...state, currentScreen: action.payload };
    case 'SET_PST_FILES':
      return { ...state, pstFiles: action.payload };
    case 'ADD_PST_FILE': {
      // the path is a file's identity: the same file again replaces its entry in place
      const at = state.pstFiles.findIndex((f) => f.path === action.payload.path);
      if (at < 0) return { ...state, pstFiles: [...state.pstFiles, action.payload] };
      const pstFiles = state.pstFiles.slice();
      pstFiles[at] = action.payload;
      return { ...state, pstFiles };
    }
    case 'REMOVE_PST_FILE': {
      const pstFiles = state.pstFiles.filter((f) => f.id !== action.payload);
      if (state.selectedFile?.id !== action.payload) return { ...state, pstFiles };
      clearExplorerStorage();
      return {
        ...state,
        pstFiles,
        selectedFile: null,
        folderTree: null,
        selectedFolder: null,
        selectedMessage: null,
        messages: [],
      };
    }
    case 'SELECT_FILE':
      return { ...state, selectedFile: action.payload };
    case 'SET_FOLDER_TREE':
      return { ...state, folderTree: action.payload };
    case 'SELECT_FOLDER':
      return { ...state, selectedFolder: action.payload };
    case 'SET_MESSAGES':
      return { ...state, messages: action.payload };
    case 'SELECT_MESSAGE':
      return { ...state, selectedMessage: action.payload };
    case 'SET_LOADING':
      return { ...state, isLoading: action.payload };
    case 'SET_ERROR':
      return { ...state, error: action.payload };
    case 'UPDATE_EXPORT_SETTINGS':
      // shallow: a nested record in the payload replaces the old one whole
      return { ...state, exportSettings: { ...state.exportSettings, ...action.payload } };
    case 'RESET_STATE':
      return createInitialState();
    default:
      return state;
  }
}

/** A new entry's id: the name, the time of creation and a random fraction. */
export function makeEntryId(name: string): string {
  return `${name}-${Date.now()}-${Math.random()}`;
}
