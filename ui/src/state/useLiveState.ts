// State whose current value can be read at any moment, also from a callback
// started before the last render (a running send must see a Stop pressed
// while it waited on the host).
import { useCallback, useRef, useState, type MutableRefObject } from 'react';

export function useLiveState<T>(initial: T): [T, (next: T) => void, MutableRefObject<T>] {
  const [value, setValue] = useState<T>(initial);
  const ref = useRef<T>(initial);
  const set = useCallback((next: T) => {
    ref.current = next;
    setValue(next);
  }, []);
  return [value, set, ref];
}
