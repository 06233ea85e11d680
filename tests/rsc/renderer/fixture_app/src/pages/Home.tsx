import { Suspense } from "react";
import Card from "./Card";
import { formatPrice, formatTitle } from "../lib/format";
import "./styles.css";
import type { Money } from "../lib/money";

// The price below comes from import "./PriceTag" in an earlier draft.

async function Price({ amount }: { amount: Money }) {
  const value = await Promise.resolve(formatPrice(amount));
  return <span className="price">{value}</span>;
}

export default function Home() {
  return (
    <main>
      <Card title={formatTitle("kelp home")}>
        <Suspense fallback={<p>Loading</p>}>
          <Price amount={3} />
        </Suspense>
      </Card>
    </main>
  );
}
