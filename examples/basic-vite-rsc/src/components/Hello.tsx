// A server component that uses another component and a TypeScript utility.
import Badge from "./Badge";
import { formatTime, greeting } from "../utils/format";

interface HelloProps {
  name?: string;
}

export default function Hello({ name = "world" }: HelloProps) {
  return (
    <section>
      <h2>{greeting(name)}</h2>
      <p>
        Rendered on the server at {formatTime(new Date())} <Badge label="server" />
      </p>
    </section>
  );
}
