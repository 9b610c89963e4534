// The one script module of every page.
import './main.css';
