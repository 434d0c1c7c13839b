import { createContext, useContext, useEffect, useMemo, useReducer, useRef, type ReactNode } from 'react';
import {
  appReducer,
  createInitialState,
  type AppState,
  type ExploreReply,
  type ExportSettings,
  type FolderRecord,
  type MessageRecord,
  type PstFileEntry,
} from './appState';
import { getDefaultOutputPath } from './defaultOutputPath';

export interface AppOperations {
  setScreen: (screen: string) => void;
  setPstFiles: (files: PstFileEntry[]) => void;
  addPstFile: (file: PstFileEntry) => void;
  removePstFile: (id: string) => void;
  selectFile: (file: PstFileEntry | null) => void;
  setFolderTree: (tree: ExploreReply | null) => void;
  selectFolder: (folder: FolderRecord | null) => void;
  setMessages: (messages: MessageRecord[]) => void;
  selectMessage: (message: MessageRecord | null) => void;
  setLoading: (loading: boolean) => void;
  setError: (error: string | null) => void;
  updateExportSettings: (settings: Partial<ExportSettings>) => void;
  resetState: () => void;
}

export type AppValue = AppState & AppOperations;

const AppContext = createContext<AppValue | null>(null);

export function AppProvider({ children, initialState }: { children: ReactNode; initialState?: AppState }) {
  const [state, dispatch] = useReducer(appReducer, initialState, (s) => s ?? createInitialState());

  const operations = useMemo<AppOperations>(
    () => ({
      setScreen: (payload) => dispatch({ type: 'SET_SCREEN', payload }),
      setPstFiles: (payload) => dispatch({ type: 'SET_PST_FILES', payload }),
      addPstFile: (payload) => dispatch({ type: 'ADD_PST_FILE', payload }),
      removePstFile: (payload) => dispatch({ type: 'REMOVE_PST_FILE', payload }),
      selectFile: (payload) => dispatch({ type: 'SELECT_FILE', payload }),
      setFolderTree: (payload) => dispatch({ type: 'SET_FOLDER_TREE', payload }),
      selectFolder: (payload) => dispatch({ type: 'SELECT_FOLDER', payload }),
      setMessages: (payload) => dispatch({ type: 'SET_MESSAGES', payload }),
      selectMessage: (payload) => dispatch({ type: 'SELECT_MESSAGE', payload }),
      setLoading: (payload) => dispatch({ type: 'SET_LOADING', payload }),
      setError: (payload) => dispatch({ type: 'SET_ERROR', payload }),
      updateExportSettings: (payload) => dispatch({ type: 'UPDATE_EXPORT_SETTINGS', payload }),
      resetState: () => dispatch({ type: 'RESET_STATE' }),
    }),
    [],
  );

  // Looked up once at start, and only when no folder is set yet.
  const lookedUp = useRef(false);
  const outputPathAtStart = state.exportSettings.outputPath;
  useEffect(() => {
    if (lookedUp.current || outputPathAtStart !== '') return;
    lookedUp.current = true;
    getDefaultOutputPath().then((outputPath) => {
      if (outputPath) operations.updateExportSettings({ outputPath });
    });
  }, []);

  const value = useMemo<AppValue>(() => ({ ...state, ...operations }), [state, operations]);
  return <AppContext.Provider value={value}>{children}</AppContext.Provider>;
}

export function useApp(): AppValue {
  const value = useContext(AppContext);
  if (!value) throw new Error('useApp must be used within an AppProvider');
  return value;
}
