// The root component; the screens come later.
export function App() {
  return <main class="app" />;
}
