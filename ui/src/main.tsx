import { createRoot } from 'react-dom/client';
import { installDragRegion } from './bridge/dragRegion';
import { Root } from './Root';
import './styles/index.css';

installDragRegion();

const container = document.getElementById('root');
if (container) createRoot(container).render(<Root />);
